/*
 * Measures sustained memory read bandwidth once per process and caches it in a function-local
 * static. It fills a 1 GiB buffer of 64-bit words in parallel, then times six parallel read passes
 * over it. The first pass is discarded as warm-up, and the best of the rest is returned in GB/s.
 */
#include "Benchmarks/Array/ReadBandwidth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "Platform/Concurrency/WorkerPool.h"

namespace bench {

namespace {
using Clock = std::chrono::steady_clock;
}

double read_bandwidth_gbs() {
  static const double measured = [] {
    const size_t words = (size_t(1) << 30) / 8;
    std::unique_ptr<uint64_t[]> buf(new uint64_t[words]);
    platform::WorkerPool::shared().parallelFor(words, 1 << 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) buf[i] = i * 0x9e3779b97f4a7c15ull;
    });
    std::atomic<uint64_t> sink{0};
    double best = 0;
    for (int pass = 0; pass < 6; ++pass) {
      auto t0 = Clock::now();
      platform::WorkerPool::shared().parallelFor(words, 1 << 18, [&](size_t b, size_t e) {
        uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        // The loop stops when fewer than four words remain, so up to three words at the end of
        // each chunk go unread.
        for (size_t i = b; i + 4 <= e; i += 4) {
          a0 += buf[i];
          a1 ^= buf[i + 1];
          a2 += buf[i + 2];
          a3 ^= buf[i + 3];
        }
        // Each chunk's sums are folded into an atomic sink that is later passed to DoNotOptimize,
        // so the compiler cannot drop the reads.
        sink.fetch_add(a0 + a1 + a2 + a3, std::memory_order_relaxed);
      });
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (pass > 0) best = std::max(best, (words * 8.0) / s / 1e9);
    }
    benchmark::DoNotOptimize(sink.load());
    return best;
  }();
  return measured;
}

}  // namespace bench
