/*
 * Checks CancellationToken and Task. Copies of a token share one state. onCancel returns a
 * registration, and dropping the registration unregisters its callback. Callbacks run once on the
 * first cancel, or at once if the token is already cancelled. Task::run starts a callable, with or
 * without a token parameter, on a thread of its own; value waits, then returns the result or
 * rethrows the stored exception. The tests also expect that destruction and move assignment wait
 * for the running thread, that detach leaves the result readable, and that no thread outlives its
 * task.
 */
#include "Platform/Concurrency/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Concurrency/Sleep.h"
#include "Tests/Platform/Concurrency/ThreadCount.h"

namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Task;

TEST(CancellationToken, CopiesShareStateAndCallbacksRunOnce) {
  CancellationToken token;
  CancellationToken copy = token;
  EXPECT_TRUE(copy.sameState(token));
  EXPECT_FALSE(CancellationToken().sameState(token));
  int calls = 0;
  // The registration must stay alive for the callback to remain registered.
  auto registration = token.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  copy.cancel();
  // The second cancel does nothing, so calls stays 1.
  copy.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(calls, 1);
  // Already cancelled: runs at once.
  auto late = token.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancellationToken, DroppedRegistrationIsNotCalled) {
  CancellationToken token;
  int calls = 0;
  {
    auto registration = token.onCancel([&] { ++calls; });
  }
  auto kept = token.onCancel([&] { calls += 10; });
  // reset drops the registration just as leaving scope does, so neither callback is left when
  // cancel runs.
  kept.reset();
  token.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(CancellationToken, ThrowingCallbackDoesNotStopOthers) {
  CancellationToken token;
  int calls = 0;
  auto a = token.onCancel([] { throw std::runtime_error("callback failed"); });
  auto b = token.onCancel([&] { ++calls; });
  token.cancel();
  // b must still run even though a throws.
  EXPECT_EQ(calls, 1);
}

TEST(Task, ReturnsValueFromItsOwnThread) {
  auto caller = std::this_thread::get_id();
  auto task = Task<std::thread::id>::run([](const CancellationToken&) { return std::this_thread::get_id(); });
  EXPECT_NE(task.value(), caller);

  // run also accepts a callable with no token parameter and a move-only result type.
  auto moveOnly = Task<std::unique_ptr<int>>::run([] { return std::make_unique<int>(42); });
  EXPECT_EQ(*moveOnly.value(), 42);

  std::atomic<bool> ran{false};
  auto voidTask = Task<void>::run([&](const CancellationToken&) { ran = true; });
  voidTask.value();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(voidTask.isFinished());
}

TEST(Task, RethrowsOnEveryRead) {
  auto task = Task<int>::run([]() -> int { throw std::invalid_argument("bad input"); });
  // Reading twice shows the stored exception is rethrown each time, not consumed by the first
  // read.
  for (int i = 0; i < 2; ++i) {
    try {
      task.value();
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad input");
    }
  }
}

TEST(Task, EmptyHandleThrows) {
  Task<int> empty;
  EXPECT_FALSE(empty.valid());
  // A default-constructed Task holds no task, so value and cancel throw logic_error instead of
  // waiting.
  EXPECT_THROW(empty.value(), std::logic_error);
  EXPECT_THROW(empty.cancel(), std::logic_error);
}

TEST(Task, SeesCancellationAndWaitsTimeOut) {
  std::atomic<bool> started{false};
  auto task = Task<int>::run([&](const CancellationToken& token) {
    started = true;
    int loops = 0;
    while (!token.isCancelled()) {
      std::this_thread::sleep_for(1ms);
      ++loops;
    }
    return loops;
  });
  while (!started) std::this_thread::yield();
  // The body loops until cancelled, so this wait must time out.
  EXPECT_FALSE(task.waitFor(20ms));
  EXPECT_FALSE(task.isFinished());
  task.cancel();
  EXPECT_TRUE(task.isCancelled());
  // After cancel, the loop ends within about a millisecond, so the wait succeeds well inside 10 s.
  EXPECT_TRUE(task.waitFor(10s));
  EXPECT_GE(task.value(), 0);
}

TEST(Task, SharesAGivenToken) {
  CancellationToken token;
  auto task = Task<bool>::run(
      [](const CancellationToken& t) { return platform::sleepFor(std::chrono::hours(1), t); }, token);
  // A token passed to run is shared with the task, so cancelling the caller's copy ends the
  // hour-long sleep and value returns false.
  EXPECT_TRUE(task.token().sameState(token));
  token.cancel();
  EXPECT_FALSE(task.value());
}

TEST(Task, DestructorWaitsAndReleasesCaptures) {
  std::atomic<bool> done{false};
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  {
    // The captured shared_ptr becomes the only owner. The weak_ptr expiring shows that the
    // callable has been destroyed, not just finished, by the time the Task's destructor returns.
    auto task = Task<void>::run([&done, owned = std::move(owned)] {
      std::this_thread::sleep_for(30ms);
      done = true;
    });
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(watch.expired());
}

TEST(Task, MoveAssignmentWaitsForTheOldTask) {
  std::atomic<bool> firstDone{false};
  auto task = Task<int>::run([&] {
    std::this_thread::sleep_for(20ms);
    firstDone = true;
    return 1;
  });
  // Assigning over a running task waits for the old thread, so firstDone is already true.
  task = Task<int>::run([] { return 2; });
  EXPECT_TRUE(firstDone);
  EXPECT_EQ(task.value(), 2);
}

TEST(Task, DetachedTaskRunsOnAndCanStillBeRead) {
  std::atomic<bool> release{false};
  Task<int> task = Task<int>::run([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    return 7;
  });
  // After detach the thread keeps running, and value still waits for and returns its result.
  task.detach();
  release = true;
  EXPECT_EQ(task.value(), 7);
}

TEST(Task, NoThreadOutlivesItsTask) {
  size_t before = concurrency_test::baselineThreadCount();
  {
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 8; ++i)
      tasks.push_back(Task<int>::run([i](const CancellationToken& t) {
        // Passing the task's token lets cancel cut the 30 s sleep short; the vector's destruction
        // then waits only briefly.
        platform::sleepFor(std::chrono::seconds(30), t);
        return i;
      }));
    // Each task adds exactly one thread.
    EXPECT_EQ(concurrency_test::threadCount(), before + 8);
    for (auto& t : tasks) t.cancel();
  }
  EXPECT_EQ(concurrency_test::threadCountSettled(before), before);
  {
    auto detached = Task<void>::run([] { std::this_thread::sleep_for(5ms); });
    // Even a detached task's thread is expected to be gone once its work ends.
    detached.detach();
  }
  EXPECT_EQ(concurrency_test::threadCountSettled(before), before);
}

}  // namespace
