#pragma once
// Wall-clock timing shared by the benchmarks that report their own figures.

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// The median wall time of `runs` calls of f, in seconds.
template <class F>
double median_seconds(int runs, F&& f) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace bench
