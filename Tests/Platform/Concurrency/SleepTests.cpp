/*
 * Checks bootTimeNow, sleepFor and sleepUntil. The sleep functions return true when the time
 * elapses and false when the CancellationToken is cancelled before or during the sleep. Zero,
 * negative and past deadlines return true at once, and a token that is already cancelled returns
 * false at once, even for the longest duration.
 */
#include "Platform/Concurrency/Sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Concurrency/Task.h"

namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;

TEST(Sleep, BootClockAdvances) {
  auto a = platform::bootTimeNow();
  std::this_thread::sleep_for(2ms);
  auto b = platform::bootTimeNow();
  EXPECT_GE(b - a, 2ms);
}

TEST(Sleep, ElapsesWhenNotCancelled) {
  CancellationToken token;
  auto start = platform::bootTimeNow();
  EXPECT_TRUE(platform::sleepFor(20ms, token));
  EXPECT_GE(platform::bootTimeNow() - start, 20ms);
  EXPECT_TRUE(platform::sleepFor(0ns, token));
  EXPECT_TRUE(platform::sleepFor(-5ms, token));
  EXPECT_TRUE(platform::sleepUntil(platform::bootTimeNow() - 1s, token));
}

TEST(Sleep, CancellationWakesAtOnce) {
  CancellationToken token;
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  // The cancel after about 20 ms ends a 24-hour sleep; the 5 s bound only catches a sleep that
  // never wakes.
  EXPECT_FALSE(platform::sleepFor(std::chrono::hours(24), token));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Already cancelled: returns false without sleeping, even for the longest sleep.
  EXPECT_FALSE(platform::sleepFor(std::chrono::nanoseconds::max(), token));
  EXPECT_FALSE(platform::sleepFor(1ms, token));
}

TEST(Sleep, LongestSleepIsCancellable) {
  CancellationToken token;
  auto task = platform::Task<bool>::run(
      [](const CancellationToken& t) { return platform::sleepFor(std::chrono::nanoseconds::max(), t); }, token);
  std::this_thread::sleep_for(5ms);
  task.cancel();
  EXPECT_FALSE(task.value());
}

}  // namespace
