#include "Libraries/OrvaneCommon/AsyncMutex.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace orvane {

namespace {
// One per suspended caller, on its own stack; granted under State::mutex.
struct Waiter {
  std::condition_variable wake;
  bool granted = false;
};
}  // namespace

struct AsyncMutex::State {
  mutable std::mutex mutex;
  bool isLocked = false;
  std::deque<Waiter*> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}
AsyncMutex::~AsyncMutex() = default;

void AsyncMutex::lock() {
  std::unique_lock guard(state_->mutex);
  if (!state_->isLocked) {
    state_->isLocked = true;
    return;
  }
  Waiter self;
  state_->waiters.push_back(&self);
  self.wake.wait(guard, [&] { return self.granted; });
  // Ownership was handed over: isLocked stayed true.
}

void AsyncMutex::unlock() {
  std::lock_guard guard(state_->mutex);
  if (state_->waiters.empty()) {
    state_->isLocked = false;
    return;
  }
  Waiter* next = state_->waiters.front();
  state_->waiters.pop_front();
  next->granted = true;
  // Notify while holding the mutex: the waiter's condition variable lives on
  // its stack and must not be touched after it has returned.
  next->wake.notify_one();
}

bool AsyncMutex::isLocked() const {
  std::lock_guard guard(state_->mutex);
  return state_->isLocked;
}

std::size_t AsyncMutex::waiterCount() const {
  std::lock_guard guard(state_->mutex);
  return state_->waiters.size();
}

}  // namespace orvane
