// kokoro-say --model DIR --voice NAME --phonemes P --out FILE.wav [--speed X]
// Synthesises a phoneme string with a Kokoro model directory and writes a WAV file.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "Platform/Array/memory.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroModel.h"
#include "Tools/burnix/WavFile.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kokoro-say --model DIR --voice NAME --phonemes P --out FILE.wav [--speed X]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, voice = "af_heart", out;
  std::optional<std::string> phonemes;
  float speed = 1.0f;
  // Every option takes a value, so each pass consumes a pair. A trailing argument without a value
  // prints usage before its name is even checked.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--model") model = v;
    else if (a == "--voice") voice = v;
    else if (a == "--phonemes") phonemes = v;
    else if (a == "--out") out = v;
    else if (a == "--speed") {
      // The whole value must parse: "1.2x" or an empty value sets speed to NaN, which is passed on
      // to setSpeed as it stands.
      char* end = nullptr;
      speed = std::strtof(v.c_str(), &end);
      if (end == v.c_str() || *end) speed = std::nanf("");
    } else {
      return usage();
    }
  }
  // The voice has a default, but the model, output and phonemes must be given. An explicit empty
  // --phonemes "" still counts as given, because only presence is checked.
  if (model.empty() || out.empty() || !phonemes) return usage();
  try {
    // t0 to t1 times the model load; t1 to t2 times the speed setting, the synthesis and the
    // conversion to float32.
    const auto t0 = std::chrono::steady_clock::now();
    auto kokoro = sonarel::KokoroModel::fromModelDirectory(model);
    const auto t1 = std::chrono::steady_clock::now();
    kokoro->setSpeed(speed);
    const sonarel::KokoroSynthesis r =
        kokoro->generateWithDurations(*phonemes, voice, std::nullopt, std::nullopt, std::nullopt,
                                      kokoro->defaultGenerationParameters());
    // A contiguous float32 array lets data<float>() be read as a flat buffer of size() samples for
    // the WAV writer.
    const mx::array samples = mx::contiguous(mx::astype(r.audio, mx::float32));
    const auto t2 = std::chrono::steady_clock::now();
    burnix::tool::writeWav(out, samples.data<float>(), samples.size(), int(kokoro->sampleRate()));
    // Audio length is samples over the rate: 48000 samples at 24000 Hz give 2.00 s. The real-time
    // factor divides synthesis time by that, with 0 when there is no audio.
    const double seconds = double(samples.size()) / double(kokoro->sampleRate());
    const double synth = std::chrono::duration<double>(t2 - t1).count();
    std::fprintf(stderr,
                 "%zu samples (%.2f s of audio, %d ids) in %.2f s after a %.2f s load; real-time factor %.3f; "
                 "peak array memory %.2f GB\n",
                 samples.size(), seconds, int(r.durations.size()), synth,
                 std::chrono::duration<double>(t1 - t0).count(), seconds > 0 ? synth / seconds : 0.0,
                 double(mx::get_peak_memory()) / 1e9);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kokoro-say: %s\n", e.what());
    return 1;
  }
  return 0;
}
