/*
 * Checks SerialExecutor, which runs work one item at a time on a single thread of its own. submit
 * queues an item without waiting, and perform waits for the item's result. The tests expect these
 * behaviours: items keep their order within each submitting thread; perform sees all earlier
 * queued work and rethrows its exception; perform called from the executor's own work does not
 * deadlock; and the destructor drains all work, including work queued while draining, and leaves
 * no thread behind.
 */
#include "Platform/Concurrency/SerialExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Tests/Platform/Concurrency/ThreadCount.h"

namespace {

using platform::SerialExecutor;

TEST(SerialExecutor, RunsInSubmissionOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    SerialExecutor executor("order");
    // Several submitting threads: each thread's items keep their order.
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 250; ++i) {
          executor.submit([&, value = p * 1000 + i] {
            // running counts the items in progress, so a nonzero value before this item's
            // increment means two items overlapped.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(value);  // only the executor's thread touches it
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& t : producers) t.join();
  }  // drains
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 1000u);
  int last[4] = {-1, -1, -1, -1};
  for (int v : order) {
    // v / 1000 is the producer and v % 1000 its item number. For example, 2013 is producer 2's
    // item 13, which must come after all of that producer's earlier items.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(SerialExecutor, PerformReturnsAfterQueuedWork) {
  SerialExecutor executor;
  std::vector<int> log;
  for (int i = 0; i < 10; ++i) executor.submit([&, i] { log.push_back(i); });
  // perform is queued behind the ten submitted items, so it sees all ten pushes.
  size_t seen = executor.perform([&] { return log.size(); });
  EXPECT_EQ(seen, 10u);
  auto ptr = executor.perform([] { return std::make_unique<int>(5); });
  EXPECT_EQ(*ptr, 5);
  executor.perform([&] { EXPECT_TRUE(executor.isCurrent()); });
  EXPECT_FALSE(executor.isCurrent());
}

TEST(SerialExecutor, PerformRethrowsAndQueueGoesOn) {
  SerialExecutor executor;
  EXPECT_THROW(executor.perform([]() -> int { throw std::out_of_range("nope"); }), std::out_of_range);
  // An exception thrown by submitted work is expected to be contained, so the following perform
  // still runs.
  executor.submit([] { throw std::runtime_error("logged, not fatal"); });
  EXPECT_EQ(executor.perform([] { return 3; }), 3);
}

TEST(SerialExecutor, PerformFromItsOwnWorkDoesNotDeadlock) {
  SerialExecutor executor;
  int inner = executor.perform([&] { return executor.perform([] { return 9; }); });
  EXPECT_EQ(inner, 9);
}

TEST(SerialExecutor, DestructorDrainsIncludingResubmittedWork) {
  std::atomic<int> count{0};
  size_t before = concurrency_test::baselineThreadCount();
  {
    SerialExecutor executor;
    EXPECT_EQ(concurrency_test::threadCount(), before + 1);
    for (int i = 0; i < 100; ++i)
      executor.submit([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(10));
        count.fetch_add(1);
        // Each item submits one more, so 100 items become 200 increments, and all of them must run
        // before the destructor returns.
        executor.submit([&] { count.fetch_add(1); });
      });
  }
  EXPECT_EQ(count.load(), 200);
  EXPECT_EQ(concurrency_test::threadCountSettled(before), before);
}

}  // namespace
