#pragma once
// Runs submitted work one item at a time, in submission order, on one thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

class SerialExecutor {
 public:
  // `name` labels the thread (at most 15 characters are kept) and the log.
  explicit SerialExecutor(std::string name = "serial");
  // Runs everything still queued (also what that work submits), then joins.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `work`; an exception it throws is logged and the queue goes on.
  void submit(std::function<void()> work);

  // Runs f on the executor after what is queued, blocking the caller, and
  // returns its result or rethrows its exception. Called from work running
  // on this executor, f runs at once (waiting for itself would deadlock).
  template <class F>
  auto perform(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      auto body = [&f] { f(); };
      performRef(&body, [](void* c) { (*static_cast<decltype(body)*>(c))(); });
    } else {
      std::optional<R> result;
      auto body = [&f, &result] { result.emplace(f()); };
      performRef(&body, [](void* c) { (*static_cast<decltype(body)*>(c))(); });
      return std::move(*result);
    }
  }

  // True on the executor's own thread.
  bool isCurrent() const;

 private:
  void performRef(void* context, void (*call)(void*));

  struct State;
  std::shared_ptr<State> state_;  // shared with its thread
};

}  // namespace platform
