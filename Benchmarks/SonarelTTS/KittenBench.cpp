// Kitten at production size with random weights: synthesis of about 10 s of
// audio (real-time factor) on the worker pool's threads (BURNIX_THREADS;
// scripts/run-benchmarks runs this binary at 2 and at the default), and its
// frame-by-frame overlap-add inverse against Kokoro's inverse STFT on the same spectra.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Benchmarks/Array/Timing.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Platform/Concurrency/WorkerPool.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenGenerator.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSModel.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroSTFT.h"
#include "Tools/kitten-fixture/KittenFixture.h"

namespace {

namespace fs = std::filesystem;

double threads() { return double(platform::WorkerPool::shared().threadCount()); }

// Written by a child process so its arrays stay out of this process; removed at exit.
struct KittenDirectory {
  fs::path dir;
  KittenDirectory() {
    const char* base = std::getenv("BURNIX_BENCH_DIR");
    dir = fs::path(base && *base ? base : "/var/tmp") / ("kitten-bench-" + std::to_string(::getpid()));
    const pid_t child = ::fork();
    if (child == 0) {
      sonarel::fixture::KittenFixtureOptions o;
      o.size = sonarel::fixture::KittenFixtureSize::production;
      try {
        sonarel::fixture::writeKittenFixture(dir, o);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "kitten fixture not written\n");
  }
  ~KittenDirectory() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::shared_ptr<sonarel::KittenTTSModel>& kitten() {
  static KittenDirectory directory;
  static std::shared_ptr<sonarel::KittenTTSModel> m = sonarel::KittenTTSModel::fromModelDirectory(directory.dir);
  return m;
}

// A phoneme text whose predicted frames give about `seconds` of audio.
std::string kittenTextFor(double seconds) {
  static const std::string word = "həlˈoʊ wˈɜːld ";  // 13 symbols
  auto& m = *kitten();
  const double probe = double(m.synthesize(word, std::nullopt, std::nullopt).shape(0)) / double(m.sampleRate());
  const int repeats = std::clamp(int(seconds / (probe / 15.0) / 13.0 + 0.5), 1, 38);
  std::string out;
  for (int i = 0; i < repeats; ++i) out += word;
  return out;
}

void BM_KittenSynthesize10s(benchmark::State& state) {
  auto& m = *kitten();
  static const std::string text = kittenTextFor(10.0);
  double audioSeconds = 0, wall = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const mx::array audio = m.synthesize(text, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(audio.data<float>());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audioSeconds = double(audio.shape(0)) / double(m.sampleRate());
    ++runs;
  }
  state.counters["threads"] = threads();
  state.counters["audio_s"] = audioSeconds;
  state.counters["rtf"] = runs ? wall / runs / audioSeconds : 0;
}
BENCHMARK(BM_KittenSynthesize10s)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// 10 s of output: 48001 frames of an n = 20 spectrum, hop 5.
void BM_KittenIstft(benchmark::State& state) {
  const int bins = 11, F = 48001;
  const mx::array mag = mx::exp(mx::random::normal({1, bins, F}, mx::float32));
  const mx::array phase = mx::sin(mx::random::normal({1, bins, F}, mx::float32));
  const sonarel::KokoroSTFT kokoro(20, 5, 20);
  double kitten = 0, reference = 0;
  for (auto _ : state) {
    kitten = bench::median_seconds(3, [&] {
      benchmark::DoNotOptimize(sonarel::kittenIstftInverse(mag, phase, 20).data<float>());
    });
    reference = bench::median_seconds(3, [&] { benchmark::DoNotOptimize(kokoro.inverse(mag, phase).data<float>()); });
  }
  state.counters["threads"] = threads();
  state.counters["kitten_ms"] = kitten * 1e3;
  state.counters["kokoro_ms"] = reference * 1e3;
  state.counters["kitten_vs_kokoro"] = reference / kitten;
}
BENCHMARK(BM_KittenIstft)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
