/*
 * Backs CancellationToken and Task. A token wraps a std::stop_source, and each onCancel
 * registration owns a std::stop_callback, so destroying or resetting the registration unregisters
 * it. TaskCore is the state a task's thread and its handle share: complete() stores the exception
 * and wakes waiters under a mutex, and wait, waitFor and rethrowIfFailed read that state under the
 * same mutex. TaskThread owns the std::thread that runs the body, catches what it throws and calls
 * complete(). Its destructor joins unless it is running on that thread.
 */
#include "Platform/Concurrency/Task.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Log/Log.h"

namespace platform {

namespace {

// A function-local static is built on first use, and its construction is thread-safe, so any
// thread can log through it.
const Logger& taskLog() {
  static const Logger log("com.burnix.platform", "task");
  return log;
}

// Rethrows the stored exception only to read its message; a type not derived from std::exception
// yields a fixed text.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ---- CancellationToken

struct CancellationToken::Registration::Callback {
  Callback(std::stop_token token, std::function<void()> fn) : callback(std::move(token), Invoke{std::move(fn)}) {}
  struct Invoke {
    std::function<void()> fn;
    // request_stop() is noexcept, so an exception escaping a callback would end the process; it is
    // logged here instead.
    void operator()() noexcept {
      try {
        fn();
      } catch (...) {
        taskLog().error("cancellation callback threw: " + describe(std::current_exception()));
      }
    }
  };
  std::stop_callback<Invoke> callback;
};

CancellationToken::Registration::Registration() noexcept = default;
CancellationToken::Registration::Registration(Registration&&) noexcept = default;
CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&&) noexcept = default;
CancellationToken::Registration::~Registration() = default;
void CancellationToken::Registration::reset() { callback_.reset(); }

CancellationToken::CancellationToken() = default;

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const {
  Registration registration;
  // An empty callback gives an empty registration that unregisters nothing.
  if (callback) registration.callback_ = std::make_unique<Registration::Callback>(source_.get_token(), std::move(callback));
  return registration;
}

namespace detail {

// ---- TaskCore

struct TaskCore::Sync {
  mutable std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // Set by rethrowIfFailed, so the destructor can tell whether anyone read the error.
  bool errorSeen = false;
};

TaskCore::TaskCore(CancellationToken token) : sync_(std::make_unique<Sync>()), token_(std::move(token)) {}

TaskCore::~TaskCore() {
  // Work that failed with nobody reading the failure must not fail silently.
  if (error_ && !sync_->errorSeen) taskLog().error("task failed unobserved: " + describe(error_));
}

void TaskCore::complete(std::exception_ptr error) {
  std::lock_guard lock(sync_->mutex);
  error_ = std::move(error);
  sync_->finished = true;
  sync_->done.notify_all();
}

void TaskCore::wait() {
  std::unique_lock lock(sync_->mutex);
  sync_->done.wait(lock, [this] { return sync_->finished; });
}

bool TaskCore::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(sync_->mutex);
  if (sync_->finished) return true;
  if (timeout <= std::chrono::nanoseconds::zero()) return false;
  auto now = std::chrono::steady_clock::now();
  // Adding a huge timeout to now would overflow the time_point, so a timeout such as
  // nanoseconds::max() waits with no deadline instead.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    sync_->done.wait(lock, [this] { return sync_->finished; });
    return true;
  }
  return sync_->done.wait_until(lock, now + timeout, [this] { return sync_->finished; });
}

bool TaskCore::isFinished() const {
  std::lock_guard lock(sync_->mutex);
  return sync_->finished;
}

void TaskCore::rethrowIfFailed() {
  std::exception_ptr error;
  {
    std::lock_guard lock(sync_->mutex);
    error = error_;
    // Marked seen on every call, even when there is no error; error_ is kept, so a later value()
    // rethrows the same exception.
    sync_->errorSeen = true;
  }
  if (error) std::rethrow_exception(error);
}

void throwEmptyTask() { throw std::logic_error("task handle holds no task"); }

// ---- TaskThread

struct TaskThread::Impl {
  std::thread thread;
};

TaskThread::TaskThread() noexcept = default;

TaskThread::TaskThread(std::shared_ptr<TaskCore> core, std::function<void()> body) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([core = std::move(core), body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), "burnix-task");
    std::exception_ptr error;
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    // The work's captures go before waiters wake, so that what they own is
    // released by the time value() returns.
    body = nullptr;
    core->complete(std::move(error));
  });
}

TaskThread::TaskThread(TaskThread&& other) noexcept = default;

TaskThread& TaskThread::operator=(TaskThread&& other) noexcept {
  if (this != &other) {
    // Joins the thread held before, so a joinable std::thread is never overwritten, which would
    // call std::terminate.
    join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

TaskThread::~TaskThread() { join(); }

void TaskThread::join() {
  // Nothing to do when empty after a move or default construction, or when already joined or
  // detached.
  if (!impl_ || !impl_->thread.joinable()) return;
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // The task's own work dropped its handle: it cannot wait for itself.
    impl_->thread.detach();
    return;
  }
  impl_->thread.join();
}

void TaskThread::detach() {
  if (impl_ && impl_->thread.joinable()) impl_->thread.detach();
}

}  // namespace detail
}  // namespace platform
