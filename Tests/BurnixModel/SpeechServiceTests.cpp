// Speech through real BurnixModel processes: a tiny Kokoro directory with
// random weights, the phonemizer's resource folder laid into a Hub cache of
// the test's own, no network, and a short idle period.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "Burnix/Engine/ModelService.h"
#include "Burnix/Engine/ModelServiceConnection.h"
#include "Platform/Array/ops.h"
#include "Sources/Hub/HubClient.h"
#include "Sources/SonarelCore/ModelUtils.h"
#include "Sources/SonarelG2P/EnglishTextProcessor.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroModel.h"
#include "Tools/kokoro-fixture/KokoroFixture.h"

namespace fs = std::filesystem;
using burnix::ModelServiceConnection;
using burnix::ServiceError;
using namespace std::chrono_literals;

namespace {

// Idle period handed to the service through BURNIX_SPEECH_IDLE_SECONDS in SetUpTestSuite; the
// memory test expects an unload no sooner than 90% of it after a speak, and the failed-speak test
// sleeps one second past it.
constexpr double kIdleSeconds = 3.0;
// Every speak uses this text and voice, and the expected lengths are computed from the same pair
// in SetUpTestSuite, so changing either keeps the two sides in step.
const std::string kText = "Hello, my cat.";
const std::string kVoice = "af_heart";

// Uses BURNIX_SOURCE_DIR when it is set and non-empty, otherwise the compile-time
// BURNIX_TEST_SOURCE_FALLBACK path.
fs::path sourceDirectory() {
  if (const char* dir = std::getenv("BURNIX_SOURCE_DIR"); dir && *dir) return dir;
  return BURNIX_TEST_SOURCE_FALLBACK;
}

// Without BURNIX_BINARY_DIR, climbs two levels from the running test executable and appends "bin":
// /x/build/tests/T gives /x/build/bin.
std::string binaryDirectory() {
  if (const char* dir = std::getenv("BURNIX_BINARY_DIR"); dir && *dir) return std::string(dir) + "/bin";
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

// mkdtemp replaces the trailing XXXXXX in the string's own buffer, so the returned path is the
// directory it actually created; a failure throws instead of returning the template.
fs::path makeTempDirectory(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The phonemizer's snapshot folder in `cache`, from the small lexicon and
// fallback network the phonemizer's own tests use, with the manifest that
// lets resolution accept it offline.
void layPhonemizerResources(const fs::path& cache) {
  const hub::HubCache hubCache(cache);
  // The folder that snapshot resolution looks in for the phonemizer's repository inside this
  // test's cache.
  const fs::path folder =
      sonarel::ModelUtils::snapshotFolder(hubCache, hub::Repo{sonarel::EnglishTextProcessor::repositoryID});
  fs::create_directories(folder);
  const fs::path fixtures = sourceDirectory() / "Tests/Sources/SonarelG2P/Fixtures";
  std::string files;
  for (const fs::path& file : {fixtures / "lexicon/us_gold.json", fixtures / "lexicon/us_silver.json",
                               fixtures / "bart/us_bart_config.json", fixtures / "bart/us_bart.safetensors"}) {
    // copy_file throws if the target already exists; this is safe only because the cache lives
    // under a fresh per-suite temporary root.
    fs::copy_file(file, folder / file.filename());
    // Builds the manifest's file list, placing a comma before every entry but the first, with each
    // size taken from the copied source file.
    files += std::string(files.empty() ? "" : ", ") + "{\"rfilename\": \"" + file.filename().string() +
             "\", \"size\": " + std::to_string(fs::file_size(file)) + "}";
  }
  // The temporary ofstream is flushed and closed at the end of this statement, so the manifest is
  // complete before anything reads the cache.
  std::ofstream(folder / sonarel::ModelUtils::manifestFileName)
      << "{\"repository\": \"" << sonarel::EnglishTextProcessor::repositoryID
      << "\", \"revision\": \"test\", \"files\": [" << files << "]}";
}

class SpeechService : public ::testing::Test {
 protected:
  // Runs once for the suite; the environment variables set here are inherited by every BurnixModel
  // process the tests launch later.
  static void SetUpTestSuite() {
    root_ = new fs::path(makeTempDirectory("burnix-speech-"));
    setenv("BURNIX_MODEL_EXECUTABLE", (binaryDirectory() + "/BurnixModel").c_str(), 1);
    // Nothing may come from the network: offline, and an endpoint nobody serves.
    setenv("HF_HUB_OFFLINE", "1", 1);
    setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    // std::to_string(3.0) yields "3.000000", which the service receives as its idle period.
    setenv("BURNIX_SPEECH_IDLE_SECONDS", std::to_string(kIdleSeconds).c_str(), 1);
    sonarel::fixture::writeKokoroFixture(model());
    layPhonemizerResources(cache());

    // The lengths the same fixture and text give in this process.
    auto processor = std::make_shared<sonarel::EnglishTextProcessor>(hub::HubCache(cache()));
    auto kokoro = sonarel::KokoroModel::fromModelDirectory(model(), processor);
    const auto& istft = kokoro->config().istftnet;
    // Output samples per duration frame: the hop size times every upsample rate; for example, a
    // hop of 5 with rates 10 and 6 gives 300.
    std::int64_t upsample = istft.genIstftHopSize;
    for (std::int64_t rate : istft.upsampleRates) upsample *= rate;
    expected_ = new std::map<double, std::size_t>;
    // Two speeds, so that the concurrency test can tell answers apart by their lengths.
    for (double speed : {1.0, 0.5}) {
      kokoro->setSpeed(float(speed));
      const sonarel::KokoroSynthesis r = kokoro->generateWithDurations(
          kText, kVoice, std::nullopt, std::nullopt, std::nullopt, kokoro->defaultGenerationParameters());
      // Total frames is the sum of the predicted per-token durations, and speed changes these.
      const std::int64_t frames = mx::sum(r.durations).item<std::int32_t>();
      (*expected_)[speed] = std::size_t(2 * frames * upsample);
      // Checks that the rule matches the real forward pass, so the service tests can compare
      // against the rule alone.
      ASSERT_EQ(r.audio.size(), (*expected_)[speed]) << "the forward pass itself disagrees with the length rule";
    }
  }
  // Leaves BURNIX_MODEL_EXECUTABLE set and removes the whole root, including the cache, the model
  // and any WAV output.
  static void TearDownTestSuite() {
    for (const char* name : {"HF_HUB_OFFLINE", "HF_ENDPOINT", "BURNIX_SPEECH_IDLE_SECONDS"}) unsetenv(name);
    fs::remove_all(*root_);
    delete root_;
    delete expected_;
  }

  static fs::path model() { return *root_ / "kokoro"; }
  static fs::path cache() { return *root_ / "cache"; }
  // map::at throws for any speed other than the two computed in setup.
  static std::size_t expected(double speed) { return expected_->at(speed); }

  // The byte string must hold whole floats, exactly `count` of them, every one finite and at least
  // one non-zero; a failed ASSERT returns only from this helper.
  static void expectAudio(const std::string& bytes, std::size_t count) {
    ASSERT_EQ(bytes.size() % sizeof(float), 0u);
    const std::vector<float> samples = burnix::decodeSpeechSamples(bytes);
    ASSERT_EQ(samples.size(), count);
    bool nonZero = false;
    for (float s : samples) {
      ASSERT_TRUE(std::isfinite(s));
      nonZero |= s != 0.0f;
    }
    EXPECT_TRUE(nonZero) << "all samples are zero";
  }

  // Polls the speech memory until `done` holds or `limit` passes.
  template <class Done>
  static std::uint64_t waitForMemory(ModelServiceConnection& service, Done done, std::chrono::milliseconds limit) {
    // Reads the memory figure at least once and returns the last value read, even when `done`
    // never held, so callers assert on the result.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint64_t value = service.speechMemory();
    while (!done(value) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      value = service.speechMemory();
    }
    return value;
  }

  // Static pointers allocated in SetUpTestSuite and freed in TearDownTestSuite, shared by every
  // test in the suite.
  static fs::path* root_;
  static std::map<double, std::size_t>* expected_;
};

fs::path* SpeechService::root_ = nullptr;
std::map<double, std::size_t>* SpeechService::expected_ = nullptr;

TEST_F(SpeechService, PrepareAndSpeakAnswerTheForwardPassLength) {
  auto service = ModelServiceConnection::launch();
  service->prepareSpeech(cache().string());
  expectAudio(service->speak(model().string(), cache().string(), kText, kVoice, 1.0), expected(1.0));
  // Loaded now: the second speak is answered by the same model.
  expectAudio(service->speak(model().string(), cache().string(), kText, kVoice, 1.0), expected(1.0));
}

TEST_F(SpeechService, ConcurrentSpeaksAtDifferentSpeedsEachGetTheirOwnLength) {
  // The test only means something if the two speeds give different lengths.
  ASSERT_NE(expected(1.0), expected(0.5)) << "the fixture does not tell the speeds apart";
  auto service = ModelServiceConnection::launch();
  // A warm-up speak, so the concurrent calls do not all arrive while the model is still loading.
  service->speak(model().string(), cache().string(), kText, kVoice, 1.0);  // loaded once, before the overlap
  constexpr int kCalls = 4;
  for (int round = 0; round < 8; ++round) {
    // Each thread writes only its own slot, and all threads are joined before any slot is read.
    std::string answers[kCalls];
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i)
      calls.emplace_back([&, i] {
        // Odd-numbered calls use 0.5 and even-numbered calls 1.0, so an answer handed to the wrong
        // caller shows up as a length mismatch.
        answers[i] = service->speak(model().string(), cache().string(), kText, kVoice, i % 2 ? 0.5 : 1.0);
      });
    for (auto& call : calls) call.join();
    for (int i = 0; i < kCalls; ++i)
      EXPECT_EQ(answers[i].size() / sizeof(float), expected(i % 2 ? 0.5 : 1.0)) << "round " << round << ", call " << i;
  }
}

TEST_F(SpeechService, MemoryIsMeasuredAfterTheSettleAndZeroAfterTheIdleUnload) {
  auto service = ModelServiceConnection::launch();
  service->speak(model().string(), cache().string(), kText, kVoice, 1.0);
  const auto spoken = std::chrono::steady_clock::now();
  // Waits up to five seconds for a non-zero memory figure after the first speak.
  const std::uint64_t measured = waitForMemory(*service, [](std::uint64_t m) { return m > 0; }, 5s);
  EXPECT_GT(measured, 0u) << "no memory figure half a second after the first speak";
  // Then waits up to ten seconds for the figure to fall back to zero.
  const std::uint64_t after = waitForMemory(*service, [](std::uint64_t m) { return m == 0; }, 10s);
  EXPECT_EQ(after, 0u) << "the model was not unloaded after the idle period";
  // The unload must not come early: at least 2.7 s (0.9 × 3 s) must pass between the speak and the
  // zero.
  EXPECT_GE(std::chrono::steady_clock::now() - spoken, std::chrono::duration<double>(kIdleSeconds * 0.9));
  // Loaded and measured again.
  expectAudio(service->speak(model().string(), cache().string(), kText, kVoice, 1.0), expected(1.0));
  EXPECT_GT(waitForMemory(*service, [](std::uint64_t m) { return m > 0; }, 5s), 0u);
}

TEST_F(SpeechService, AFailedSpeakKeepsTheModelAndItsFigure) {
  auto service = ModelServiceConnection::launch();
  service->speak(model().string(), cache().string(), kText, kVoice, 1.0);
  const std::uint64_t measured = waitForMemory(*service, [](std::uint64_t m) { return m > 0; }, 5s);
  ASSERT_GT(measured, 0u);
  try {
    // An unknown voice must raise a ServiceError whose message names the voice.
    service->speak(model().string(), cache().string(), kText, "nobody", 1.0);
    FAIL() << "an unknown voice was spoken";
  } catch (const ServiceError& error) {
    EXPECT_NE(std::string(error.what()).find("Voice 'nobody' not found"), std::string::npos) << error.what();
  }
  // A model directory that does not exist must also fail.
  EXPECT_THROW(service->speak((model() / "missing").string(), cache().string(), kText, kVoice, 1.0), ServiceError);
  // The failed speaks cancelled the idle unload and armed none.
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds + 1.0));
  // The figure must be exactly the one measured before the failures.
  EXPECT_EQ(service->speechMemory(), measured);
}

TEST_F(SpeechService, BadRequestsAreAnsweredWithTheirErrors) {
  auto service = ModelServiceConnection::launch();
  // Returns the error message, or an empty string when the speak succeeds.
  auto speakError = [&](const std::string& directory, const std::string& cacheDir, double speed) -> std::string {
    try {
      service->speak(directory, cacheDir, kText, kVoice, speed);
      return "";
    } catch (const ServiceError& error) {
      return error.what();
    }
  };
  // Speeds the model cannot use, 1e-50 and 1e300 among them as 32-bit floats.
  for (double speed : {0.0, -1.0, std::nan(""), double(INFINITY), 1e-50, 1e300})
    EXPECT_EQ(speakError(model().string(), cache().string(), speed), "Speed must be a positive number") << speed;
  // An empty cache path must fail with some message; its wording is not checked.
  EXPECT_NE(speakError(model().string(), "", 1.0), "");
  // An existing but empty cache, holding none of the phonemizer resources laid into the real one.
  const fs::path empty = *root_ / "empty-cache";
  fs::create_directories(empty);
  EXPECT_NE(speakError(model().string(), empty.string(), 1.0), "");
  EXPECT_THROW(service->prepareSpeech(empty.string()), ServiceError);
  EXPECT_THROW(service->prepareSpeech(""), ServiceError);
  // None of the bad requests loaded a model.
  EXPECT_EQ(service->speechMemory(), 0u);
  // Still serving.
  expectAudio(service->speak(model().string(), cache().string(), kText, kVoice, 1.0), expected(1.0));
}

// The client's commands: prepare-speech, then speak to a 16-bit WAV file.
TEST_F(SpeechService, BurnixSpeakWritesTheWavFile) {
  const fs::path wav = *root_ / "out.wav";
  const std::string burnix = binaryDirectory() + "/burnix";
  // Paths are single-quoted for the shell, and standard output is discarded; only the exit status
  // and the file are checked.
  const std::string prepare = "'" + burnix + "' prepare-speech --cache '" + cache().string() + "' > /dev/null";
  ASSERT_EQ(std::system(prepare.c_str()), 0);
  const std::string speak = "'" + burnix + "' speak --model '" + model().string() + "' --cache '" + cache().string() +
                            "' --voice " + kVoice + " --out '" + wav.string() + "' '" + kText + "' > /dev/null";
  ASSERT_EQ(std::system(speak.c_str()), 0);
  // A 44-byte WAV header plus two bytes per 16-bit sample.
  EXPECT_EQ(fs::file_size(wav), 44 + 2 * expected(1.0));
}

}  // namespace
