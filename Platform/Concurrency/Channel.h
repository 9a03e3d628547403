#pragma once
// An asynchronous stream between a producer side and a consumer side: an
// unbounded buffer, finished by the producer (optionally with an error) or
// cancelled by the consumer. Share it with std::shared_ptr.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

enum class YieldResult { enqueued, terminated };
enum class Termination { finished, cancelled };
enum class NextStatus { value, finished, timedOut };

template <class T>
struct NextResult {
  NextStatus status = NextStatus::finished;
  std::optional<T> value;  // set when status == value
};

namespace detail {
// Calls a termination handler; an exception it throws is logged, not spread.
void runTerminationHandler(std::function<void(Termination)>& handler, Termination kind) noexcept;
}  // namespace detail

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // A channel dropped while open counts as cancelled for its handler.
  ~Channel() {
    if (phase_ == Phase::open && onTermination_) detail::runTerminationHandler(onTermination_, Termination::cancelled);
  }

  // Producer: enqueues `value`, or reports `terminated` when the channel was
  // finished or the consumer cancelled it (the value is dropped then).
  YieldResult yield(T value) {
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::open) return YieldResult::terminated;
      buffer_.push_back(std::move(value));
    }
    ready_.notify_one();
    return YieldResult::enqueued;
  }

  // Producer: no more values. The consumer reads what is buffered, then the
  // end, or `error` (rethrown once by next()). Later calls do nothing.
  void finish(std::exception_ptr error = nullptr) {
    std::function<void(Termination)> handler;
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::open) return;
      phase_ = Phase::finished;
      error_ = std::move(error);
      takeHandlerLocked(handler);
    }
    ready_.notify_all();
    if (handler) detail::runTerminationHandler(handler, Termination::finished);
  }

  // Consumer: goes away. The buffer is dropped, later yields report
  // `terminated`, a waiting next() returns the end. Does nothing once the
  // channel has terminated, except dropping what is still buffered.
  void cancel() {
    std::function<void(Termination)> handler;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(buffer_);
      if (phase_ == Phase::open) {
        phase_ = Phase::cancelled;
        takeHandlerLocked(handler);
      }
      error_ = nullptr;
    }
    ready_.notify_all();
    if (handler) detail::runTerminationHandler(handler, Termination::cancelled);
  }

  // Runs exactly once, on the thread that finishes or cancels the channel
  // (at once here if it already has). A handler not yet called is replaced.
  void onTermination(std::function<void(Termination)> handler) {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::open) {
      onTermination_ = std::move(handler);
      return;
    }
    if (terminationReported_ || !handler) return;
    terminationReported_ = true;
    Termination kind = phase_ == Phase::finished ? Termination::finished : Termination::cancelled;
    lock.unlock();
    detail::runTerminationHandler(handler, kind);
  }

  // Consumer: the next value; nullopt at the end. Blocks while empty.
  std::optional<T> next() { return std::move(nextUntil(nullptr).value); }

  // Consumer: like next(), but gives up after `timeout` (status timedOut).
  template <class Rep, class Period>
  NextResult<T> nextFor(std::chrono::duration<Rep, Period> timeout) {
    auto now = std::chrono::steady_clock::now();
    // A time-out beyond the clock's range waits without one.
    if (std::chrono::duration<double>(timeout) >=
        std::chrono::duration<double>(std::chrono::steady_clock::time_point::max() - now)) {
      return nextUntil(nullptr);
    }
    auto deadline = now + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    return nextUntil(&deadline);
  }

  // True once finished or cancelled (values may still be buffered).
  bool isTerminated() const {
    std::lock_guard lock(mutex_);
    return phase_ != Phase::open;
  }

 private:
  enum class Phase { open, finished, cancelled };

  void takeHandlerLocked(std::function<void(Termination)>& handler) {
    if (!onTermination_) return;
    handler.swap(onTermination_);
    terminationReported_ = true;
  }

  NextResult<T> nextUntil(const std::chrono::steady_clock::time_point* deadline) {
    NextResult<T> result;
    std::exception_ptr error;
    {
      std::unique_lock lock(mutex_);
      auto readable = [this] { return !buffer_.empty() || phase_ != Phase::open; };
      if (deadline) {
        if (!ready_.wait_until(lock, *deadline, readable)) {
          result.status = NextStatus::timedOut;
          return result;
        }
      } else {
        ready_.wait(lock, readable);
      }
      if (!buffer_.empty()) {
        result.value.emplace(std::move(buffer_.front()));
        buffer_.pop_front();
        result.status = NextStatus::value;
        return result;
      }
      error = std::exchange(error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
    result.status = NextStatus::finished;
    return result;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> buffer_;
  Phase phase_ = Phase::open;
  bool terminationReported_ = false;
  std::exception_ptr error_;
  std::function<void(Termination)> onTermination_;
};

}  // namespace platform
