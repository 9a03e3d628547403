// The speaker in process over a stand-in model whose syntheses overlap, and
// the English front end shared by concurrent calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "Burnix/Engine/ModelService.h"
#include "BurnixModel/Speaker.h"
#include "Sources/SonarelG2P/EnglishTextProcessor.h"

namespace {

using namespace burnix;
using namespace std::chrono_literals;

// A model whose syntheses wait until `overlap` of them run at once (or a
// second has passed): 100 / speed samples, each the speed.
class OverlappingSpeech final : public SpeechBackend {
 public:
  // Every instance shares its owner's mutex, counters and condition variable through a reference,
  // so the backend must outlive the models it hands out.
  class Model final : public SpeechModel {
   public:
    explicit Model(OverlappingSpeech& owner) : owner_(owner) {}
    // Counts itself as running and wakes the others, then waits up to one second for `overlap`
    // syntheses to be in flight at once.
    std::string synthesize(const std::string&, const std::string&, float speed) override {
      {
        std::unique_lock lock(owner_.mutex);
        ++owner_.running;
        owner_.changed.notify_all();
        owner_.changed.wait_for(lock, 1s, [&] { return owner_.running >= owner_.overlap; });
      }
      // Speed 0.5 gives lround(200) = 200 samples, each 0.5; speed 2.0 gives 50 samples, each 2.0.
      std::vector<float> samples(std::size_t(std::lround(100 / speed)), speed);
      std::lock_guard lock(owner_.mutex);
      // The decrement takes the lock but does not notify, since only arrivals are waited on.
      --owner_.running;
      return encodeSpeechSamples(samples.data(), samples.size());
    }
    int sampleRate() const override { return 24000; }

   private:
    OverlappingSpeech& owner_;
  };

  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  // The default of 1 means a lone synthesis satisfies its own wait immediately.
  int overlap = 1;
  // Counts loadModel calls, which the tests compare to show reuse and reloads.
  std::atomic<int> loads{0};

  void preparePhonemizer(const std::string&) override {}
  std::shared_ptr<SpeechModel> loadModel(const std::string&, const std::string&) override {
    ++loads;
    return std::make_shared<Model>(*this);
  }
};

TEST(SpeechSpeaker, OverlappingSpeaksKeepTheirOwnSpeeds) {
  OverlappingSpeech backend;
  Speaker speaker(backend, 10s, 1ms);
  // Loads the model before overlap is raised, so this warm-up call does not wait.
  speaker.speak("warm", "af", 1.0, "/m", "/c");  // loaded before the overlapping calls
  // Each of the next three syntheses now waits until all three are inside synthesize together.
  backend.overlap = 3;
  const double speeds[] = {0.5, 1.0, 2.0};
  std::vector<std::future<std::string>> answers;
  for (double speed : speeds)
    answers.push_back(std::async(std::launch::async, [&, speed] { return speaker.speak("t", "af", speed, "/m", "/c"); }));
  for (int i = 0; i < 3; ++i) {
    // Each future is checked against its own speed, by length and by sample value.
    const std::vector<float> samples = decodeSpeechSamples(answers[i].get());
    ASSERT_EQ(samples.size(), std::size_t(std::lround(100 / speeds[i])));
    EXPECT_EQ(samples.front(), float(speeds[i]));
  }
  // One load in total: the concurrent calls reused the warm model.
  EXPECT_EQ(backend.loads.load(), 1);
}

TEST(SpeechSpeaker, AnUnusableSpeedOrTextChangesNothing) {
  OverlappingSpeech backend;
  Speaker speaker(backend, 200ms, 1ms);
  // 1e-60 rounds to 0 and 1e300 overflows to infinity as 32-bit floats, so both are refused like
  // zero and infinity.
  for (double speed : {0.0, -2.0, std::nan(""), double(INFINITY), 1e-60, 1e300}) {
    try {
      speaker.speak("t", "af", speed, "/m", "/c");
      ADD_FAILURE() << "spoke at speed " << speed;
    } catch (const ServiceError& error) {
      EXPECT_STREQ(error.what(), "Speed must be a positive number");
    }
  }
  try {
    // One byte over kMaxTextBytes; the expected message shows that limit as 65536.
    speaker.speak(std::string(Speaker::kMaxTextBytes + 1, 'a'), "af", 1.0, "/m", "/c");
    ADD_FAILURE() << "spoke an oversized text";
  } catch (const ServiceError& error) {
    EXPECT_STREQ(error.what(), "The text is too long to speak at once: 65537 bytes, at most 65536.");
  }
  EXPECT_EQ(backend.loads.load(), 0) << "a refused request loaded the model";
  // Nor does a rejected speak cancel a pending unload: the model still goes.
  speaker.speak("t", "af", 1.0, "/m", "/c");
  EXPECT_THROW(speaker.speak("t", "af", 0.0, "/m", "/c"), ServiceError);
  // Sleeps 400 ms, past the 200 ms period, even though a rejected speak came in between.
  std::this_thread::sleep_for(400ms);
  speaker.speak("t", "af", 1.0, "/m", "/c");
  // A second load shows the model was unloaded despite that rejection.
  EXPECT_EQ(backend.loads.load(), 2);
}

// One front end, many threads: each call's result is the one it gets alone.
TEST(SpeechSpeaker, TheFrontEndKeepsPerCallStateOnly) {
  const char* source = std::getenv("BURNIX_SOURCE_DIR");
  const std::filesystem::path fixtures =
      std::filesystem::path(source && *source ? source : BURNIX_TEST_SOURCE_FALLBACK) / "Tests/Sources/SonarelG2P/Fixtures";
  // The small lexicon and fallback network of the phonemizer's own tests, in one folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("burnix-g2p-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const char* file : {"lexicon/us_gold.json", "lexicon/us_silver.json", "bart/us_bart_config.json",
                           "bart/us_bart.safetensors"})
    std::filesystem::copy_file(fixtures / file, folder / std::filesystem::path(file).filename(),
                               std::filesystem::copy_options::overwrite_existing);
  // The Hub cache path does not exist; the resources are in the folder the callback returns.
  sonarel::EnglishTextProcessor processor(hub::HubCache("/nonexistent"), [&] { return folder; }, nullptr);
  processor.prepare();
  const std::vector<std::string> texts = {"Hello, my cat.", "They will play at ten.", "She is a friend of mine!",
                                          "I want 12 dollars."};
  std::vector<std::string> alone;
  // Reference phonemes for each text, computed on one thread before any concurrency.
  for (const auto& text : texts) alone.push_back(processor.process(text, "en-us"));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread t handles text (t + i) mod 4, so at any step the four threads work on four
        // different texts.
        const std::size_t k = std::size_t(t + i) % texts.size();
        if (processor.process(texts[k], "en-us") != alone[k]) ++mismatches;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
