/*
 * Keeps at most one loaded speech model, which mutex_ guards along with its directory, the
 * measured memory, the idle-unload task and the settle count; loading and synthesis run outside
 * the lock. speak() checks its input, cancels any pending unload, loads or reuses the model,
 * synthesizes, re-arms the idle unload, and starts a detached settle task that later measures
 * footprint growth. The destructor cancels stopping_ and waits for every settle task to end,
 * because each one uses this.
 */
#include "BurnixModel/Speaker.h"

#include <cmath>
#include <cstdlib>

#include "Burnix/Engine/ModelService.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Log/Log.h"
#include "Platform/Mach/TaskInfo.h"

namespace burnix {

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("BurnixModel", "speaker");
  return logger;
}

// Example: "2.5" gives 2500 ms. For "abc", end stays at the first character, and "0.0005" is below
// the floor, so both log an error and fall back to kIdleUnload.
std::chrono::milliseconds idleUnloadFromEnvironment() {
  const char* text = std::getenv("BURNIX_SPEECH_IDLE_SECONDS");
  if (!text || !*text) return Speaker::kIdleUnload;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // Below a millisecond or past a day is no idle period this service keeps.
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0.001 || seconds > 86400) {
    log().error(std::string("BURNIX_SPEECH_IDLE_SECONDS=") + text + " is not a number of seconds; using 300");
    return Speaker::kIdleUnload;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

Speaker& Speaker::shared() {
  // Never destroyed: its idle task may still wait when the process ends.
  static Speaker* speaker = new Speaker(speechBackend(), idleUnloadFromEnvironment());
  return *speaker;
}

Speaker::Speaker(SpeechBackend& backend, std::chrono::milliseconds idleUnload, std::chrono::milliseconds settleDelay)
    : backend_(backend), idleUnload_(idleUnload), settleDelay_(settleDelay) {}

// The unload task is moved out under the lock and joined when pending leaves scope, after the lock
// is released, because that task takes mutex_ itself.
Speaker::~Speaker() {
  stopping_.cancel();
  platform::Task<void> pending;
  {
    std::unique_lock lock(mutex_);
    if (unloading_.valid()) unloading_.cancel();
    pending = std::move(unloading_);
    settled_.wait(lock, [&] { return settling_ == 0; });
  }
}

std::uint64_t Speaker::memory() const {
  std::lock_guard lock(mutex_);
  return memory_;
}

// Checked in both widths: 1e39 is finite as a double but becomes infinity as a float, and 1e-50
// rounds to 0.0f. NaN fails the > 0 test.
void Speaker::checkSpeed(double speed) {
  const float single = static_cast<float>(speed);
  if (!std::isfinite(speed) || !std::isfinite(single) || !(single > 0.0f))
    throw ServiceError("Speed must be a positive number");
}

void Speaker::checkText(const std::string& text) {
  if (text.size() > kMaxTextBytes)
    throw ServiceError("The text is too long to speak at once: " + std::to_string(text.size()) + " bytes, at most " +
                       std::to_string(kMaxTextBytes) + ".");
}

std::string Speaker::speak(const std::string& text, const std::string& voice, double speed,
                           const std::string& directory, const std::string& cache) {
  // A request the model cannot serve changes nothing: no unload is cancelled.
  checkSpeed(speed);
  checkText(text);
  std::optional<std::uint64_t> before;
  {
    std::lock_guard lock(mutex_);
    if (unloading_.valid()) unloading_.cancel();
    // Measured only when no model is loaded, so settle records the growth that a load caused
    // rather than that of a synthesis on an already loaded model.
    if (!model_) before = platform::currentTaskFootprint().footprint;
  }
  std::shared_ptr<SpeechModel> model = load(directory, cache);
  std::string bytes = model->synthesize(text, voice, static_cast<float>(speed));
  backend_.clearCache();
  unloadWhenIdle();
  {
    std::lock_guard lock(mutex_);
    ++settling_;
  }
  platform::Task<void>::run([this, before] {
    // A failed wait goes on at once; only the speaker's end skips the settle.
    platform::sleepFor(settleDelay_, stopping_);
    if (!stopping_.isCancelled()) settle(before);
    std::lock_guard lock(mutex_);
    --settling_;
    settled_.notify_all();
  }).detach();
  return bytes;
}

// Returns the cached model when the same directory is already loaded; another directory replaces
// it. The backend load runs without the lock, and a null result throws with the previous model
// left in place.
std::shared_ptr<SpeechModel> Speaker::load(const std::string& directory, const std::string& cache) {
  {
    std::lock_guard lock(mutex_);
    if (model_ && directory_ == directory) return model_;
  }
  std::shared_ptr<SpeechModel> model = backend_.loadModel(directory, cache);
  if (!model) throw ServiceError("The speech model could not be loaded from " + directory + ".");
  std::lock_guard lock(mutex_);
  model_ = model;
  directory_ = directory;
  return model;
}

void Speaker::unloadWhenIdle() {
  platform::Task<void> previous;
  {
    std::lock_guard lock(mutex_);
    if (unloading_.valid()) unloading_.cancel();
    previous = std::move(unloading_);
    // The cancelled check runs under mutex_, so a cancel made while holding the lock, as speak()
    // does, wins even if the sleep has already ended.
    unloading_ = platform::Task<void>::run([this](const platform::CancellationToken& token) {
      platform::sleepFor(idleUnload_, token);
      std::lock_guard lock(mutex_);
      if (token.isCancelled()) return;
      model_.reset();
      directory_.reset();
      memory_ = 0;
      backend_.clearCache();
      log().info("speech model unloaded after idling");
    });
  }
  // Joined outside the lock: a cancelled wait ends at once.
  previous = platform::Task<void>();
}

void Speaker::settle(std::optional<std::uint64_t> before) {
  backend_.clearCache();
  std::lock_guard lock(mutex_);
  // Nothing is recorded when a model was already loaded at the start of speak or has since been
  // unloaded. Example: before 200 MB and now 520 MB gives 320 MB; a footprint that shrank gives 0.
  if (!before || !model_) return;
  std::uint64_t now = platform::currentTaskFootprint().footprint;
  memory_ = now > *before ? now - *before : 0;
}

}  // namespace burnix
