/*
 * Runs queued work on one dedicated thread, in submission order. The thread holds its own
 * shared_ptr to State, so the queue, mutex and flag stay alive while the loop runs even after the
 * executor object is gone. submit appends under the mutex and signals, and the loop pops and runs
 * one item at a time with the mutex released. The destructor sets stopping and then joins.
 * performRef submits a wrapper and blocks the caller until that wrapper signals.
 */
#include "Platform/Concurrency/SerialExecutor.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "Platform/Log/Log.h"

namespace platform {

struct SerialExecutor::State {
  std::string name;
  Logger log{"com.burnix.platform", "executor"};
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread thread;

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      // The wait ends on new work or on stopping; an empty queue here means stopping was set, so
      // anything queued before or during shutdown runs first.
      if (queue.empty()) return;  // stopping and drained
      std::function<void()> work = std::move(queue.front());
      queue.pop_front();
      // Released while work runs so that the work itself can call submit without blocking on this
      // mutex.
      lock.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        log.error(name + ": submitted work threw: " + e.what());
      } catch (...) {
        log.error(name + ": submitted work threw an unknown exception");
      }
      work = nullptr;  // its captures go outside the lock, before the next item
      lock.lock();
    }
  }
};

SerialExecutor::SerialExecutor(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->thread = std::thread([state = state_] {
    // pthread_setname_np on Linux accepts at most 16 bytes including the terminator, hence 15
    // characters.
    std::string label = state->name.substr(0, 15);
    pthread_setname_np(pthread_self(), label.c_str());
    state->loop();
  });
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed by its own work: the loop drains and ends on its own and
    // keeps the state alive until then.
    state_->thread.detach();
    return;
  }
  state_->thread.join();
}

void SerialExecutor::submit(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

bool SerialExecutor::isCurrent() const { return state_->thread.get_id() == std::this_thread::get_id(); }

void SerialExecutor::performRef(void* context, void (*call)(void*)) {
  if (isCurrent()) {
    call(context);
    return;
  }
  // Lives on this stack: the caller waits until the executor has let go of it.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
  } pending;
  // pending is captured by reference; finished is set and notified while pending.mutex is held, so
  // the caller cannot wake, return and destroy pending until this lambda has released that lock.
  submit([&pending, context, call] {
    std::exception_ptr error;
    try {
      call(context);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(pending.mutex);
    pending.error = std::move(error);
    pending.finished = true;
    pending.done.notify_one();
  });
  std::unique_lock lock(pending.mutex);
  pending.done.wait(lock, [&pending] { return pending.finished; });
  if (pending.error) std::rethrow_exception(pending.error);
}

}  // namespace platform
