#pragma once
// The process-wide owner of the speech model: turns text, a voice and a speed
// into 32-bit float samples, keeps the model loaded for 300 seconds after the
// last successful speak, and records how much the footprint grew when a
// model was loaded into an empty speaker.
//
// The speech library plugs in through SpeechBackend and SpeechModel.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Concurrency/Task.h"

namespace burnix {

class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // The text in the voice at `speed`, as the bytes of 32-bit float samples in
  // machine order at the model's sample rate. The speed belongs to this call
  // alone: syntheses at other speeds may run at the same time.
  virtual std::string synthesize(const std::string& text, const std::string& voice, float speed) = 0;
  virtual int sampleRate() const = 0;
};

class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;
  // Makes sure the English phonemizer's files are in the cache folder,
  // fetching what is missing.
  virtual void preparePhonemizer(const std::string& cache) = 0;
  // Prepares a phonemizer over the cache and loads the model directory with it.
  virtual std::shared_ptr<SpeechModel> loadModel(const std::string& directory, const std::string& cache) = 0;
  // Returns the array library's cached buffers.
  virtual void clearCache() {}
};

// The backend of this build: the English phonemizer and Kokoro.
SpeechBackend& speechBackend();

class Speaker {
 public:
  static constexpr std::chrono::seconds kIdleUnload{300};
  static constexpr std::chrono::milliseconds kSettleDelay{500};
  // Far above what one synthesis can take (510 phoneme tokens): a longer text
  // is refused before the phonemizer spends time and memory on it.
  static constexpr std::size_t kMaxTextBytes = 64 * 1024;

  // The process-wide speaker. BURNIX_SPEECH_IDLE_SECONDS (a positive number)
  // replaces the 300 s idle period.
  static Speaker& shared();
  // A speed the model can use: finite and above 0 also as a 32-bit float.
  static void checkSpeed(double speed);
  static void checkText(const std::string& text);

  explicit Speaker(SpeechBackend& backend, std::chrono::milliseconds idleUnload = kIdleUnload,
                   std::chrono::milliseconds settleDelay = kSettleDelay);
  // Ends the pending waits at once and waits for them.
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // The samples' bytes in machine order.
  std::string speak(const std::string& text, const std::string& voice, double speed, const std::string& directory,
                    const std::string& cache);
  std::uint64_t memory() const;
  SpeechBackend& backend() { return backend_; }

 private:
  std::shared_ptr<SpeechModel> load(const std::string& directory, const std::string& cache);
  void unloadWhenIdle();
  void settle(std::optional<std::uint64_t> before);

  SpeechBackend& backend_;
  const std::chrono::milliseconds idleUnload_;
  const std::chrono::milliseconds settleDelay_;
  mutable std::mutex mutex_;  // the fields below
  std::shared_ptr<SpeechModel> model_;
  std::optional<std::string> directory_;
  std::uint64_t memory_ = 0;
  platform::Task<void> unloading_;  // the pending idle unload, if valid()
  int settling_ = 0;                 // settle tasks not yet finished
  std::condition_variable settled_;
  platform::CancellationToken stopping_;
};

}  // namespace burnix
