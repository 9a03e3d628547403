/*
 * Checks WorkerPool::parallelFor and the CPU-count helpers. parallelFor splits [0, n) into chunks
 * aligned to grain, with a shorter last chunk, and calls the body on them across the pool. A pool
 * of 5 is expected to add only 4 threads of its own. Loops started from inside a loop run inline
 * on the calling thread. The first exception from a chunk is rethrown, and the pool stays usable
 * afterwards. The parsing helpers turn cgroup quota text and a thread-count override into the
 * number of CPUs to use.
 */
#include "Platform/Concurrency/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Concurrency/Detail/CpuCount.h"
#include "Tests/Platform/Concurrency/ThreadCount.h"

namespace {

using platform::WorkerPool;

// Every index of [0, n) is visited exactly once, in chunks aligned to grain.
void expectCoverage(WorkerPool& pool, size_t n, size_t grain) {
  // One counter per index; any count other than 1 means an index was missed or repeated.
  std::vector<std::atomic<int>> hits(n);
  std::atomic<bool> misaligned{false};
  pool.parallelFor(n, grain, [&](size_t begin, size_t end) {
    // A grain of 0 is checked as if it were 1.
    size_t g = grain == 0 ? 1 : grain;
    // A chunk must be non-empty and lie inside [0, n). It must start on a multiple of g and span a
    // whole number of g unless it is the last chunk. For example, n = 7 with grain 3 allows [0,3),
    // [3,6) and [6,7).
    if (begin >= end || end > n || begin % g != 0 || (end != n && (end - begin) % g != 0)) misaligned = true;
    for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
  });
  EXPECT_FALSE(misaligned) << "n=" << n << " grain=" << grain;
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " grain=" << grain << " i=" << i;
}

TEST(WorkerPool, CoversEveryIndexOnce) {
  for (size_t threads : {1, 2, 3, 8}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threadCount(), threads);
    // n = 0 checks that an empty range never calls the body, and grains larger than n check a
    // single short chunk.
    for (size_t n : {0, 1, 2, 7, 64, 1000, 4097})
      for (size_t grain : {0, 1, 3, 16, 1000, 5000}) expectCoverage(pool, n, grain);
  }
}

TEST(WorkerPool, ZeroThreadsMeansOne) {
  // A request for zero threads is expected to become one.
  WorkerPool pool(0);
  EXPECT_EQ(pool.threadCount(), 1u);
  expectCoverage(pool, 100, 1);
}

TEST(WorkerPool, UsesSeveralThreads) {
  WorkerPool pool(4);
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  // Chunks wait for each other a little so that the work cannot all land on one thread.
  std::atomic<int> started{0};
  pool.parallelFor(16, 1, [&](size_t, size_t) {
    started.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::lock_guard lock(mutex);
    if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
      seen.push_back(std::this_thread::get_id());
  });
  EXPECT_GE(seen.size(), 2u);
}

TEST(WorkerPool, NestedLoopsRunInline) {
  WorkerPool pool(4);
  std::vector<std::atomic<int>> hits(64 * 64);
  pool.parallelFor(64, 1, [&](size_t b, size_t e) {
    EXPECT_TRUE(WorkerPool::insideLoop());
    for (size_t i = b; i < e; ++i) {
      auto self = std::this_thread::get_id();
      pool.parallelFor(64, 1, [&](size_t b2, size_t e2) {
        // The inner loop must run entirely on the thread of the chunk that started it.
        EXPECT_EQ(std::this_thread::get_id(), self);
        // i * 64 + j gives each (outer, inner) pair its own counter, so all 4096 counters must end
        // at exactly 1.
        for (size_t j = b2; j < e2; ++j) hits[i * 64 + j].fetch_add(1);
      });
      // A loop on another pool from inside a loop also runs inline.
      WorkerPool::shared().parallelFor(8, 1, [&](size_t, size_t) { EXPECT_EQ(std::this_thread::get_id(), self); });
    }
  });
  EXPECT_FALSE(WorkerPool::insideLoop());
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(WorkerPool, ConcurrentCallers) {
  WorkerPool pool(3);
  // More callers than loops the pool spreads at once: the rest run alone.
  constexpr size_t callers = 12, rounds = 200, n = 257;
  std::vector<std::atomic<long>> sums(callers);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (size_t r = 0; r < rounds; ++r) {
        pool.parallelFor(n, 2, [&](size_t b, size_t e) {
          long local = 0;
          for (size_t i = b; i < e; ++i) local += static_cast<long>(i);
          sums[c].fetch_add(local);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each round adds 0 + 1 + ... + 256 = 257 * 256 / 2 = 32896, so each caller's total is 200 times
  // that.
  for (auto& s : sums) EXPECT_EQ(s.load(), static_cast<long>(rounds * n * (n - 1) / 2));
}

TEST(WorkerPool, RethrowsFirstExceptionAndStaysUsable) {
  WorkerPool pool(4);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> calls{0};
    EXPECT_THROW(pool.parallelFor(1000, 1,
                                  [&](size_t b, size_t) {
                                    calls.fetch_add(1);
                                    // Chunks starting at 3, 10, 17 and so on throw. Which one is
                                    // first depends on scheduling, so only the exception type is
                                    // checked.
                                    if (b % 7 == 3) throw std::runtime_error("chunk failed");
                                  }),
                 std::runtime_error);
    // At least the chunk that threw ran; other chunks may be skipped after a failure.
    EXPECT_GE(calls.load(), 1);
  }
  // Inline path too.
  EXPECT_THROW(pool.parallelFor(1, 1, [](size_t, size_t) { throw std::logic_error("x"); }), std::logic_error);
  // After these throws, the pool must still cover every index exactly once.
  expectCoverage(pool, 500, 1);
}

TEST(WorkerPool, JoinsItsWorkers) {
  size_t before = concurrency_test::baselineThreadCount();
  {
    WorkerPool pool(5);
    EXPECT_EQ(concurrency_test::threadCount(), before + 4);
    expectCoverage(pool, 100, 1);
  }
  EXPECT_EQ(concurrency_test::threadCountSettled(before), before);
}

TEST(WorkerPool, SharedPoolIsSizedFromAvailableCpus) {
  EXPECT_GE(platform::availableCpuCount(), 1u);
  EXPECT_GE(WorkerPool::shared().threadCount(), 1u);
  // shared returns the same instance on each call.
  EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
}

TEST(CpuCount, ParsesQuotasAndOverride) {
  using namespace platform::detail;
  // cpu.max holds a quota and a period. "max" means no limit, and 200000 over 100000 gives 2.0
  // CPUs. A lone 50000 gives 0.5, so a missing period counts as 100000. A zero period, unparsable
  // text or empty text gives nullopt.
  EXPECT_EQ(parseCgroupV2CpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(parseCgroupV2CpuMax("200000 100000\n"), 2.0);
  EXPECT_EQ(parseCgroupV2CpuMax("150000 100000"), 1.5);
  EXPECT_EQ(parseCgroupV2CpuMax("50000"), 0.5);
  EXPECT_EQ(parseCgroupV2CpuMax("garbage"), std::nullopt);
  EXPECT_EQ(parseCgroupV2CpuMax("100 0"), std::nullopt);
  EXPECT_EQ(parseCgroupV2CpuMax(""), std::nullopt);
  // The v1 quota and period come as two texts; a quota of -1 means no limit.
  EXPECT_EQ(parseCgroupV1Quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parseCgroupV1Quota("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(parseCgroupV1Quota("x", "100000"), std::nullopt);

  // The result never exceeds the CPU count and never drops below 1. For example, 1.5 gives 2, 0.2
  // gives 1, a quota of 16 on 2 CPUs gives 2, and 0 CPUs gives 1.
  EXPECT_EQ(combineCpuCount(8, std::nullopt), 8u);
  EXPECT_EQ(combineCpuCount(8, 1.5), 2u);
  EXPECT_EQ(combineCpuCount(8, 0.2), 1u);
  EXPECT_EQ(combineCpuCount(2, 16.0), 2u);
  EXPECT_EQ(combineCpuCount(0, std::nullopt), 1u);

  EXPECT_EQ(parseThreadCount("4"), 4u);
  EXPECT_EQ(parseThreadCount(" 3\n"), 3u);
  // A number above the limit is clamped to maxThreadCount. A number too long to parse is rejected,
  // like zero, negatives, empty text and trailing junk.
  EXPECT_EQ(parseThreadCount("99999999999"), maxThreadCount);
  for (const char* bad : {"0", "-2", "", "four", "4x", "99999999999999999999999"})
    EXPECT_EQ(parseThreadCount(bad), std::nullopt) << bad;
}

TEST(CpuCount, EnvironmentOverrides) {
  const char* old = std::getenv("BURNIX_THREADS");
  std::string saved = old ? old : "";
  // A valid value overrides detection; an unparsable one falls back to detection, which gives at
  // least 1.
  setenv("BURNIX_THREADS", "3", 1);
  EXPECT_EQ(platform::availableCpuCount(), 3u);
  setenv("BURNIX_THREADS", "nonsense", 1);
  EXPECT_GE(platform::availableCpuCount(), 1u);
  // Restores the previous value, or removes the variable, so later tests see the original
  // environment.
  if (old) setenv("BURNIX_THREADS", saved.c_str(), 1);
  else unsetenv("BURNIX_THREADS");
}

}  // namespace
