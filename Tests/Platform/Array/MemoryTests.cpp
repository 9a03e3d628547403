#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Array/memory.h"
#include "Platform/Array/ops.h"

namespace {

using namespace mx;

size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Memory, ClearCacheReturnsMemoryToTheSystem) {
  // Start the worker threads first: their stacks are not the op's memory.
  EXPECT_EQ(sum(full({1 << 20}, 1.0f)).item<float>(), float(1 << 20));
  clear_cache();
  size_t before = resident_bytes();
  size_t active_before = get_active_memory();
  {
    array a = full({25 << 20}, 1.5f);  // 100 MB
    array b = multiply(a, a);           // another 100 MB
    EXPECT_EQ(sum(b).item<float>() > 0, true);
    EXPECT_GE(get_peak_memory(), active_before + (200u << 20));
  }
  EXPECT_EQ(get_active_memory(), active_before);
  EXPECT_GE(get_cache_memory(), 200u << 20);
  size_t cached = resident_bytes();
  EXPECT_GT(cached, before + (150u << 20));  // freed buffers wait in the cache
  clear_cache();
  EXPECT_EQ(get_cache_memory(), 0u);
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory in its quarantine, so resident memory cannot fall back.";
#endif
  size_t after = resident_bytes();
  // At least 90% of what the op added goes back; the rest of the process
  // (thread stacks, other tests' allocations) may move a little meanwhile.
  EXPECT_LE(after, before + (cached - before) / 10) << "before " << before << " after " << after;
}

TEST(Memory, CacheLimitAndMemoryLimit) {
  clear_cache();
  size_t old = set_cache_limit(1 << 20);
  { array a = zeros({1 << 20}); }  // 4 MB: above the limit, released at once
  EXPECT_LE(get_cache_memory(), 1u << 20);
  set_cache_limit(old);
  size_t old_limit = set_memory_limit(get_active_memory() + (8u << 20));
  EXPECT_THROW(zeros({16 << 20}), std::runtime_error);
  set_memory_limit(old_limit);
}

TEST(Memory, OpsFromSeveralThreads) {
  // Two token loops may run at once: allocator, pool and kernels are shared.
  size_t active_before = get_active_memory();
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      array x = reshape(astype(arange(0, 4096), float32), {64, 64});
      for (int i = 0; i < 100; ++i) {
        array y = add(multiply(x, array(float(t))), ones({64}));
        array big = add(full({1 << 16}, float(t)), array(1.0f));  // runs on the pool
        float s = sum(y).item<float>();
        float want = float(t) * 4095.0f * 4096.0f / 2.0f + 4096.0f;
        if (std::abs(s - want) > want * 1e-5f) ++failures[t];
        if (big.data<float>()[12345] != float(t) + 1.0f) ++failures[t];
        array m = matmul(x, transpose(x));
        if (m.shape() != Shape{64, 64}) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(get_active_memory(), active_before);
}

}  // namespace
