#include "Platform/Concurrency/WorkerPool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

thread_local int loopDepth = 0;

// How long an idle thread polls before it sleeps: loops come in bursts a few
// microseconds apart (one per layer and token), and a futex wake-up costs more.
constexpr auto spinTime = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct DepthGuard {
  DepthGuard() { ++loopDepth; }
  ~DepthGuard() { --loopDepth; }
};

// Spins until done() or the spin time is over; returns done().
template <class Done>
bool spinUntil(Done done) {
  auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    cpuRelax();
    if ((i & 63) == 0 && std::chrono::steady_clock::now() - start > spinTime) return done();
  }
}

}  // namespace

// One call of parallelFor; lives on the caller's stack.
struct Job {
  WorkerPool::RangeFunction fn;
  size_t n = 0;
  size_t chunkSize = 0;
  size_t chunkCount = 0;
  std::atomic<size_t> nextChunk{0};
  std::atomic<bool> failed{false};
  std::atomic<size_t> active{0};  // workers holding a pointer to the job
  std::exception_ptr error;       // first failure, under the pool mutex
  Job* next = nullptr;            // the pool's list of jobs with chunks left
  bool listed = false;
};

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable work;      // workers wait for jobs
  std::condition_variable released;  // callers wait for their job's workers
  Job* head = nullptr;
  Job* tail = nullptr;
  std::atomic<size_t> posted{0};  // bumped per job, polled by spinning workers
  size_t sleeping = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  void append(Job* job) {
    job->listed = true;
    if (tail) tail->next = job;
    else head = job;
    tail = job;
  }

  void unlink(Job* job) {
    if (!job->listed) return;
    Job* previous = nullptr;
    for (Job* j = head; j; previous = j, j = j->next) {
      if (j != job) continue;
      (previous ? previous->next : head) = job->next;
      if (tail == job) tail = previous;
      break;
    }
    job->next = nullptr;
    job->listed = false;
  }

  void runChunks(Job* job) {
    DepthGuard depth;
    while (!job->failed.load(std::memory_order_relaxed)) {
      size_t chunk = job->nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= job->chunkCount) break;
      size_t begin = chunk * job->chunkSize;
      size_t end = std::min(job->n, begin + job->chunkSize);
      try {
        job->fn.call(job->fn.context, begin, end);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!job->error) job->error = std::current_exception();
        job->failed.store(true, std::memory_order_relaxed);
      }
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
    for (auto& thread : threads) thread.join();
    threads.clear();
  }

  void workerLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!head) {
        if (stopping) return;
        size_t seen = posted.load(std::memory_order_relaxed);
        lock.unlock();
        spinUntil([&] { return posted.load(std::memory_order_relaxed) != seen; });
        lock.lock();
        if (!head && !stopping) {
          ++sleeping;
          work.wait(lock, [&] { return head != nullptr || stopping; });
          --sleeping;
        }
        continue;
      }
      Job* job = head;
      job->active.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      runChunks(job);
      lock.lock();
      unlink(job);  // no chunk left to claim
      // After this the job may be gone: only the pool is touched.
      if (job->active.fetch_sub(1, std::memory_order_acq_rel) == 1) released.notify_all();
    }
  }
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached work may still run loops while the process exits.
  static WorkerPool* pool = new WorkerPool(availableCpuCount());
  return *pool;
}

WorkerPool::WorkerPool(size_t threads) : threadCount_(threads == 0 ? 1 : threads), state_(std::make_unique<State>()) {
  state_->threads.reserve(threadCount_ - 1);
  try {
    for (size_t i = 1; i < threadCount_; ++i) {
      state_->threads.emplace_back([state = state_.get()] {
        pthread_setname_np(pthread_self(), "burnix-worker");
        state->workerLoop();
      });
    }
  } catch (...) {
    state_->stop();
    throw;
  }
}

WorkerPool::~WorkerPool() { state_->stop(); }

bool WorkerPool::insideLoop() { return loopDepth > 0; }

void WorkerPool::run(size_t n, size_t grain, RangeFunction fn) {
  // Chunks are whole multiples of grain, about four per thread for balance.
  size_t units = n / grain + (n % grain != 0);
  size_t unitsPerChunk = std::max<size_t>(1, units / (threadCount_ * 4));
  Job job;
  job.fn = fn;
  job.n = n;
  job.chunkSize = unitsPerChunk * grain;
  job.chunkCount = (n + job.chunkSize - 1) / job.chunkSize;

  State& state = *state_;
  size_t wake = 0;
  {
    std::lock_guard lock(state.mutex);
    state.append(&job);
    state.posted.fetch_add(1, std::memory_order_relaxed);
    wake = std::min(state.sleeping, job.chunkCount - 1);
  }
  for (size_t i = 0; i < wake; ++i) state.work.notify_one();

  state.runChunks(&job);

  {
    std::lock_guard lock(state.mutex);
    state.unlink(&job);
  }
  if (!spinUntil([&] { return job.active.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock lock(state.mutex);
    state.released.wait(lock, [&] { return job.active.load(std::memory_order_acquire) == 0; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace platform
