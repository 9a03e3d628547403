#pragma once
// A pool of persistent worker threads for parallel loops.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

// CPUs this process may use: the affinity mask, lowered by a cgroup CPU quota
// (v2 "cpu.max", v1 "cpu.cfs_quota_us"). BURNIX_THREADS (a positive integer)
// overrides it. Always at least 1.
size_t availableCpuCount();

class WorkerPool {
 public:
  // The process-wide pool, sized by availableCpuCount(), made on first use.
  // It lives until the process exits.
  static WorkerPool& shared();

  // `threads` is the number of threads that run a loop, the caller included:
  // threads - 1 workers are started (0 is taken as 1).
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // joins the workers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t threadCount() const { return threadCount_; }

  // Calls fn(begin, end) over [0, n) in chunks on the workers and the caller;
  // returns when every chunk is done. A chunk starts at a multiple of `grain`
  // and all but the last are a multiple of `grain` long. The first exception
  // thrown stops the chunks not yet started and is rethrown here. Runs
  // inline when n <= grain, when the pool has one thread, or when called from
  // inside a loop of any pool (nested loops never deadlock). Several threads
  // may call it at once.
  template <class F>
  void parallelFor(size_t n, size_t grain, F&& fn) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain || threadCount_ <= 1 || insideLoop()) {
      fn(size_t{0}, n);
      return;
    }
    using Fn = std::remove_reference_t<F>;
    RangeFunction ref{const_cast<void*>(static_cast<const volatile void*>(std::addressof(fn))),
                      [](void* context, size_t begin, size_t end) {
                        (*static_cast<Fn*>(context))(begin, end);
                      }};
    run(n, grain, ref);
  }

  // True while the calling thread runs a chunk of some pool's loop.
  static bool insideLoop();

  struct RangeFunction {
    void* context;
    void (*call)(void* context, size_t begin, size_t end);
  };

 private:
  void run(size_t n, size_t grain, RangeFunction fn);

  struct State;
  size_t threadCount_;
  std::unique_ptr<State> state_;
};

}  // namespace platform
