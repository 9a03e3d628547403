#pragma once
// A first-come, first-served lock for tasks. Waiters are granted the lock in
// the order their lock() calls arrived; an unlock hands it straight to the
// oldest waiter, so nobody can take it in between. Not reentrant.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvane {

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Returns when the caller holds the lock. Waiting is not cancellable.
  void lock();
  // Releases the lock or hands it to the oldest waiter. Does not check the
  // owner; an unlock of a free mutex leaves it free.
  void unlock();

  bool isLocked() const;
  std::size_t waiterCount() const;

  // Runs body() holding the lock; releases it when body returns or throws.
  template <class F>
  auto withLock(F&& body) -> std::invoke_result_t<F&> {
    lock();
    struct Release {
      AsyncMutex* mutex;
      ~Release() { mutex->unlock(); }
    } release{this};
    return body();
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane
