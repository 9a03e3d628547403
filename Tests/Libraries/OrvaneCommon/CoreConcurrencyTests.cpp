// The async mutex, serial access container, sendable box and generation worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Libraries/OrvaneCommon/AsyncMutex.h"
#include "Libraries/OrvaneCommon/GenerationWorker.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Platform/Concurrency/Task.h"

namespace orvane {
namespace {

// Spins until the mutex has n waiters, so arrival order is fixed.
void waitForWaiters(const AsyncMutex& mutex, std::size_t n) {
  while (mutex.waiterCount() < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

TEST(CoreAsyncMutex, WaitersRunInArrivalOrder) {
  AsyncMutex mutex;
  // Holding the lock first makes every thread queue instead of running.
  mutex.lock();
  std::vector<int> order;
  std::vector<std::thread> threads;
  constexpr int count = 5;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { mutex.withLock([&] { order.push_back(i); }); });
    // Waiting for i + 1 waiters before starting the next thread fixes the queue order as 0 to 4.
    waitForWaiters(mutex, static_cast<std::size_t>(i + 1));
  }
  EXPECT_TRUE(order.empty());
  // One unlock starts the chain: each waiter's withLock releases to the next when it finishes.
  mutex.unlock();
  for (auto& t : threads) t.join();
  // Bodies ran in arrival order.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.isLocked());
}

TEST(CoreAsyncMutex, ThrowingBodyReleasesTheLockToTheNextWaiter) {
  AsyncMutex mutex;
  mutex.lock();
  std::atomic<bool> thrown{false};
  std::atomic<bool> nextRan{false};
  std::thread first([&] {
    try {
      // The int return type gives withLock a concrete result type for a body that only throws.
      mutex.withLock([]() -> int { throw std::runtime_error("body failed"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  waitForWaiters(mutex, 1);
  std::thread second([&] { mutex.withLock([&] { nextRan = true; }); });
  // The waits fix the order, so the throwing body runs before the second thread's body.
  waitForWaiters(mutex, 2);
  mutex.unlock();
  first.join();
  second.join();
  EXPECT_TRUE(thrown);
  // The second body ran only because the throw released the lock.
  EXPECT_TRUE(nextRan);
  EXPECT_FALSE(mutex.isLocked());
}

TEST(CoreAsyncMutex, UnlockHandsOverWithoutFreeing) {
  AsyncMutex mutex;
  // Unlocking a free mutex leaves it free rather than failing.
  mutex.unlock();  // free stays free
  EXPECT_FALSE(mutex.isLocked());
  mutex.lock();
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    mutex.lock();
    acquired = true;
  });
  waitForWaiters(mutex, 1);
  // Ownership goes straight to the queued waiter instead of the mutex becoming free.
  mutex.unlock();
  waiter.join();
  // Ownership passed straight to the waiter: still locked, nobody waiting.
  EXPECT_TRUE(acquired);
  // The mutex is still locked because the waiter now owns it.
  EXPECT_TRUE(mutex.isLocked());
  EXPECT_EQ(mutex.waiterCount(), 0u);
  mutex.unlock();
  EXPECT_FALSE(mutex.isLocked());
}

TEST(CoreAsyncMutex, CancelledWaiterStillRunsInItsTurn) {
  AsyncMutex mutex;
  mutex.lock();
  auto task = platform::Task<bool>::run([&](const platform::CancellationToken& token) {
    return mutex.withLock([&] { return token.isCancelled(); });
  });
  waitForWaiters(mutex, 1);
  // The task is cancelled while it is still queued for the lock.
  task.cancel();
  mutex.unlock();
  // Cancellation does not take the waiter out of the queue; it still gets the lock and runs its
  // body.
  EXPECT_TRUE(task.value());  // ran its body, and saw the cancellation there
}

TEST(CoreSerialAccess, ReadGetsACopyUpdateStores) {
  SerialAccessContainer<std::vector<int>> container({1, 2});
  // read passes the value by copy, so this push_back changes only the copy.
  const std::size_t seen = container.read([](std::vector<int> v) {
    v.push_back(3);
    return v.size();
  });
  EXPECT_EQ(seen, 3u);
  // The stored vector still has two elements.
  EXPECT_EQ(container.read([](std::vector<int> v) { return v.size(); }), 2u);
  // update gets a reference, so its change persists.
  container.update([](std::vector<int>& v) { v.push_back(9); });
  EXPECT_EQ(container.read([](std::vector<int> v) { return v; }), (std::vector<int>{1, 2, 9}));
}

TEST(CoreSerialAccess, BoxIsConsumedOnce) {
  SendableBox<std::unique_ptr<int>> box(std::make_unique<int>(7));
  // consume moves the owned value out of the box.
  EXPECT_EQ(*box.consume(), 7);
  EXPECT_TRUE(box.isEmpty());
  // Threadsafe style re-runs the binary for the death check, which matters because other tests
  // here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A second consume aborts with this message.
  EXPECT_DEATH(box.consume(), "value already consumed");
}

TEST(CoreGenerationWorker, RunsJobsOneAtATimeOnItsQueue) {
  GenerationWorker worker;
  // The calling thread is not the worker's queue.
  EXPECT_FALSE(worker.isCurrent());
  EXPECT_TRUE(worker.run([&] { return worker.isCurrent(); }));
  // An exception thrown by a job is rethrown to the caller of run.
  EXPECT_THROW(worker.run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);

  // inside counts jobs running at once; mostInside keeps the largest count seen.
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        worker.run([&] {
          const int now = ++inside;
          int prev = mostInside.load();
          // Raises mostInside to now unless another thread already stored a higher value; a failed
          // exchange reloads prev.
          while (now > prev && !mostInside.compare_exchange_weak(prev, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          --inside;
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  // A maximum of 1 over 80 jobs from four threads means no two jobs overlapped.
  EXPECT_EQ(mostInside.load(), 1);
}

}  // namespace
}  // namespace orvane
