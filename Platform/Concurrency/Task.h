#pragma once
// Tasks on their own threads with cooperative cancellation.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace platform {

// A shared cancellation flag: copies refer to the same state. Work checks
// isCancelled() at its own safe points.
class CancellationToken {
 public:
  // Unregisters its callback on destruction; if the callback is running on
  // another thread at that moment, waits until it has returned.
  class Registration {
   public:
    Registration() noexcept;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancellationToken;
    struct Callback;
    std::unique_ptr<Callback> callback_;
  };

  CancellationToken();  // a fresh, not cancelled state

  bool isCancelled() const noexcept { return source_.stop_requested(); }
  // Marks the state cancelled and runs the callbacks on this thread (once).
  void cancel() const noexcept { source_.request_stop(); }
  // Runs `callback` when the state gets cancelled, at once if it already is.
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

  std::stop_token stopToken() const noexcept { return source_.get_token(); }
  bool sameState(const CancellationToken& other) const noexcept { return source_ == other.source_; }

 private:
  // request_stop() is const-correct on a shared state; the token is a handle.
  mutable std::stop_source source_;
};

namespace detail {

// What a task's thread and its handle share; the result lives in TaskState<T>.
class TaskCore {
 public:
  explicit TaskCore(CancellationToken token);
  virtual ~TaskCore();

  void wait();
  bool waitFor(std::chrono::nanoseconds timeout);
  bool isFinished() const;
  void rethrowIfFailed();
  const CancellationToken& token() const { return token_; }

  // Called on the task's thread when the work has returned or thrown.
  void complete(std::exception_ptr error);

 private:
  struct Sync;
  std::unique_ptr<Sync> sync_;
  std::exception_ptr error_;
  CancellationToken token_;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> result;
};

template <>
class TaskState<void> : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

[[noreturn]] void throwEmptyTask();

// Owns the thread of a task: joins it on destruction unless detached.
class TaskThread {
 public:
  TaskThread() noexcept;
  TaskThread(std::shared_ptr<TaskCore> core, std::function<void()> body);
  TaskThread(TaskThread&& other) noexcept;
  TaskThread& operator=(TaskThread&& other) noexcept;
  ~TaskThread();
  void join();
  void detach();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// Runs a function on its own thread and holds its result or its exception.
// The destructor WAITS for the work to end (it does not cancel it): call
// cancel() first to ask it to stop, or detach() to let it run on alone.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      thread_ = std::move(other.thread_);  // joins the thread held before
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() = default;

  // f(const CancellationToken&) -> T, or f() -> T. `token` lets a caller
  // share a cancellation state it already has.
  template <class F>
  static Task run(F f, CancellationToken token = CancellationToken()) {
    Task task;
    auto state = std::make_shared<detail::TaskState<T>>(std::move(token));
    task.state_ = state;
    task.thread_ = detail::TaskThread(state, [state, f = std::move(f)]() mutable {
      const CancellationToken& token = state->token();
      if constexpr (std::is_void_v<T>) {
        if constexpr (std::is_invocable_v<F&, const CancellationToken&>) f(token);
        else f();
      } else {
        if constexpr (std::is_invocable_v<F&, const CancellationToken&>) state->result.emplace(f(token));
        else state->result.emplace(f());
      }
    });
    return task;
  }

  bool valid() const { return state_ != nullptr; }

  // Waits, then returns the result (moved out of the task) or rethrows the
  // exception the work threw (on every call).
  T value() {
    core().wait();
    state_->rethrowIfFailed();
    if constexpr (!std::is_void_v<T>) return std::move(*state_->result);
  }

  void wait() { core().wait(); }
  // True when the work had ended within `timeout`.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    return core().waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }
  bool isFinished() const { return core().isFinished(); }

  void cancel() const { core().token().cancel(); }
  bool isCancelled() const { return core().token().isCancelled(); }
  const CancellationToken& token() const { return core().token(); }

  // Lets the work run on with nobody waiting; the handle still reads its
  // state. An exception of detached work that nobody reads is logged.
  void detach() { thread_.detach(); }

 private:
  detail::TaskCore& core() const {
    if (!state_) detail::throwEmptyTask();
    return *state_;
  }

  detail::TaskThread thread_;
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace platform
