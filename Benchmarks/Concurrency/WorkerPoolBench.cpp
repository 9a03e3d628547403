// parallelFor cost per call at 1, 2 and all threads, against a direct call of
// the same work and against starting and joining threads for every call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency/WorkerPool.h"

namespace {

using platform::WorkerPool;

// Keeps one pool per thread count for the whole process, so BM_ParallelFor times dispatch to
// workers that already exist, not pool construction. The map has no lock, so calls must come from
// one thread at a time.
WorkerPool& poolWith(size_t threads) {
  static std::map<size_t, std::unique_ptr<WorkerPool>> pools;
  auto& pool = pools[threads];
  if (!pool) pool = std::make_unique<WorkerPool>(threads);
  return *pool;
}

size_t allThreads() { return platform::availableCpuCount(); }

// Work per index: a few hundred nanoseconds (tiny) or a long row (large).
struct Work {
  explicit Work(size_t n, size_t perIndex) : data(n * perIndex, 1.0f), perIndex(perIndex), out(n) {}
  void operator()(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      float sum = 0;
      const float* row = data.data() + i * perIndex;
      for (size_t j = 0; j < perIndex; ++j) sum += row[j] * row[j];
      out[i] = sum;
    }
  }
  std::vector<float> data;
  size_t perIndex;
  std::vector<float> out;
};

constexpr size_t rows = 64;

// Argument 0 gives 16 floats per row (tiny work) and any other value gives 16384 (large); 64 rows
// of 16384 floats is 4 MiB of data.
size_t perIndexFor(int64_t size) { return size == 0 ? 16 : 16384; }

void BM_Direct(benchmark::State& state) {
  Work work(rows, perIndexFor(state.range(0)));
  for (auto _ : state) {
    work(0, rows);
    benchmark::DoNotOptimize(work.out.data());
  }
}

void BM_ParallelFor(benchmark::State& state) {
  // A threads argument of 0 means every available CPU, so the third and sixth registrations scale
  // with the machine.
  size_t threads = state.range(1) == 0 ? allThreads() : static_cast<size_t>(state.range(1));
  WorkerPool& pool = poolWith(threads);
  Work work(rows, perIndexFor(state.range(0)));
  for (auto _ : state) {
    // Each row writes only its own out slot, so rows handled on different threads never touch the
    // same element.
    pool.parallelFor(rows, 1, work);
    benchmark::DoNotOptimize(work.out.data());
  }
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_SpawnThreads(benchmark::State& state) {
  size_t threads = allThreads();
  Work work(rows, perIndexFor(state.range(0)));
  for (auto _ : state) {
    std::vector<std::thread> spawned;
    // Ceiling division: with 64 rows and 12 threads, per is 6, so thread 11 gets 66..72 clipped to
    // 64..64, an empty range; std::min keeps every range inside the rows.
    size_t per = (rows + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t)
      spawned.emplace_back([&, t] { work(std::min(rows, t * per), std::min(rows, (t + 1) * per)); });
    // The calling thread does the first chunk itself while the spawned threads run, then joins
    // them all before the next iteration.
    work(0, std::min(rows, per));
    for (auto& s : spawned) s.join();
    benchmark::DoNotOptimize(work.out.data());
  }
  state.counters["threads"] = static_cast<double>(threads);
}

// Arguments: {work size (0 tiny, 1 large), threads (0 = all)}.
BENCHMARK(BM_Direct)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ParallelFor)->Args({0, 1})->Args({0, 2})->Args({0, 0})->Args({1, 1})->Args({1, 2})->Args({1, 0})->UseRealTime();
BENCHMARK(BM_SpawnThreads)->Arg(0)->Arg(1)->UseRealTime();

// Prints each run's time as a ratio to the direct call of the same work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Only plain iteration runs are kept; aggregate rows such as mean or median from repetitions
      // are skipped.
      if (run.run_type != Run::RT_Iteration) continue;
      times_.push_back({run.benchmark_name(), run.GetAdjustedRealTime()});
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatio to BM_Direct of the same work (threads: all = %zu):\n", allThreads());
    for (const auto& [name, time] : times_) {
      auto slash = name.find('/');
      // Takes the slash and the character after it, e.g. "/0" from "BM_ParallelFor/0/2/real_time",
      // so each run is matched with "BM_Direct/0". This works only while the first argument is a
      // single digit.
      std::string arg = slash == std::string::npos ? "" : name.substr(slash, 2);
      double reference = 0;
      for (const auto& [n, t] : times_)
        if (n.rfind("BM_Direct" + arg, 0) == 0) reference = t;
      if (reference > 0) std::printf("  %-40s %8.2fx\n", name.c_str(), time / reference);
    }
  }

 private:
  std::vector<std::pair<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;  // plain text: the output often goes to a log
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
