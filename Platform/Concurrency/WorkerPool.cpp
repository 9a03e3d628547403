#include "Platform/Concurrency/WorkerPool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Concurrency/Detail/CpuCount.h"

namespace platform {

namespace {

thread_local int loopDepth = 0;

// How long an idle thread polls before it sleeps: loops come in bursts a few
// microseconds apart (one per layer and token), and a futex wake-up costs more.
constexpr auto spinTime = std::chrono::microseconds(50);

// Loops that can be spread at the same time; a caller finding every slot
// taken runs its loop alone.
constexpr size_t slotCount = 8;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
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

// Chunk indices are 32-bit; a loop never has more chunks than this.
constexpr size_t maxChunks = size_t{1} << 31;

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

// A run of consecutive chunks of one loop, with the loop itself. A chunk is
// claimed by incrementing `next` in the word (end << 32 | next). Each thread
// has its own part in every slot and polls its word while idle, so a loop
// reaches a thread through the one cache line it waits on, fields included;
// threads that finish early take what is left of other parts.
struct alignas(64) Part {
  std::atomic<uint64_t> word{0};
  WorkerPool::RangeFunction fn{};
  size_t n = 0;
  size_t chunkSize = 0;
};

// Chunks one thread has run of the slot's current loop; only that thread writes it.
struct alignas(64) Finished {
  std::atomic<uint32_t> chunks{0};
};

// How a sleeping thread is woken.
struct alignas(64) Sleeper {
  std::atomic<uint32_t> wake{0};
  std::atomic<bool> asleep{false};
};

inline uint32_t partNext(uint64_t word) { return static_cast<uint32_t>(word); }
inline uint32_t partEnd(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
inline bool partOpen(uint64_t word) { return partNext(word) < partEnd(word); }

}  // namespace

// One loop in flight. The caller writes a part's fields, then its word with
// a release store; a thread reads a part's fields only after a successful
// claim of its word (acquire), so it sees the loop the chunk belongs to. A
// slot is reused only once every chunk of its loop is counted, and then every
// part of the old loop is spent: a late thread claims nothing there, or a
// chunk of the new loop.
struct alignas(64) Slot {
  std::atomic<bool> busy{false};  // owned by a caller
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // first failure, under State::errorMutex
  std::unique_ptr<Part[]> parts;          // one per thread, the caller's first
  std::unique_ptr<Finished[]> finished;   // one per thread, counting up across loops
  std::unique_ptr<uint32_t[]> counted;    // the caller's: `finished` when the last loop ended
  alignas(64) std::atomic<uint32_t> wake{0};
  std::atomic<uint32_t> callerWaiting{0};
};

struct WorkerPool::State {
  explicit State(size_t threads) : threadCount(threads), sleepers(std::make_unique<Sleeper[]>(threads)) {
    for (Slot& slot : slots) {
      slot.parts = std::make_unique<Part[]>(threads);
      slot.finished = std::make_unique<Finished[]>(threads);
      slot.counted = std::make_unique<uint32_t[]>(threads);
    }
  }

  const size_t threadCount;
  Slot slots[slotCount];
  std::unique_ptr<Sleeper[]> sleepers;  // one per thread; the caller's is unused
  std::atomic<bool> stopping{false};
  std::mutex errorMutex;
  std::vector<std::thread> threads;

  static bool claim(Part& part, uint32_t& chunk) {
    // Looking first keeps threads that find a part spent from writing its line.
    if (!partOpen(part.word.load(std::memory_order_relaxed))) return false;
    uint64_t word = part.word.fetch_add(1, std::memory_order_acquire);
    if (!partOpen(word)) return false;
    chunk = partNext(word);
    return true;
  }

  void runChunk(Slot& slot, const Part& part, uint32_t chunk) {
    if (slot.failed.load(std::memory_order_relaxed)) return;
    size_t begin = chunk * part.chunkSize;
    size_t end = std::min(part.n, begin + part.chunkSize);
    DepthGuard depth;
    try {
      part.fn.call(part.fn.context, begin, end);
    } catch (...) {
      std::lock_guard lock(errorMutex);
      if (!slot.error) slot.error = std::current_exception();
      slot.failed.store(true, std::memory_order_relaxed);
    }
  }

  // Counts chunks thread `index` ran; wakes the caller if it sleeps.
  static void report(Slot& slot, size_t index, uint32_t chunks) {
    auto& finished = slot.finished[index].chunks;
    finished.store(finished.load(std::memory_order_relaxed) + chunks, std::memory_order_seq_cst);
    if (slot.callerWaiting.load(std::memory_order_seq_cst) != 0) {
      slot.wake.fetch_add(1, std::memory_order_seq_cst);
      futexWake(slot.wake, 1);
    }
  }

  // Chunks of the current loop run so far; at the end of a loop the
  // counts become the base of the next (the caller's alone to call).
  uint32_t finishedChunks(Slot& slot, uint32_t count) const {
    uint32_t sum = 0;
    for (size_t i = 0; i < threadCount; ++i)
      sum += slot.finished[i].chunks.load(std::memory_order_acquire) - slot.counted[i];
    // Nothing is counted once the loop is complete, so a second read gives the same values.
    if (sum == count)
      for (size_t i = 0; i < threadCount; ++i) slot.counted[i] = slot.finished[i].chunks.load(std::memory_order_relaxed);
    return sum;
  }

  // Runs the chunks of thread `index`'s part, then what is left of the
  // others; false when it found nothing to run.
  bool participate(Slot& slot, size_t index) {
    uint32_t chunk = 0, ran = 0;
    while (claim(slot.parts[index], chunk)) {
      runChunk(slot, slot.parts[index], chunk);
      ++ran;
    }
    if (ran == 0) return false;
    report(slot, index, ran);
    for (size_t k = 1; k < threadCount; ++k) {
      Part& part = slot.parts[(index + k) % threadCount];
      while (claim(part, chunk)) {
        runChunk(slot, part, chunk);
        report(slot, index, 1);
      }
    }
    return true;
  }

  bool workWaiting(size_t index) const {
    for (const Slot& slot : slots)
      if (partOpen(slot.parts[index].word.load(std::memory_order_relaxed))) return true;
    return false;
  }

  void workerLoop(size_t index) {
    Sleeper& self = sleepers[index];
    while (!stopping.load(std::memory_order_relaxed)) {
      bool worked = false;
      for (Slot& slot : slots) worked |= participate(slot, index);
      if (worked) continue;
      if (spinUntil([&] { return workWaiting(index) || stopping.load(std::memory_order_relaxed); })) continue;
      // Announce the sleep, then look once more. A caller that misses the
      // announcement runs this thread's part itself.
      uint32_t wake = self.wake.load(std::memory_order_seq_cst);
      self.asleep.store(true, std::memory_order_seq_cst);
      if (!workWaiting(index) && !stopping.load(std::memory_order_seq_cst)) futexWait(self.wake, wake);
      self.asleep.store(false, std::memory_order_relaxed);
    }
  }

  void wakeThread(size_t index) {
    Sleeper& sleeper = sleepers[index];
    if (!sleeper.asleep.load(std::memory_order_relaxed)) return;
    sleeper.wake.fetch_add(1, std::memory_order_seq_cst);
    futexWake(sleeper.wake, 1);
  }

  void stop() {
    stopping.store(true, std::memory_order_seq_cst);
    for (size_t i = 1; i < threadCount; ++i) {
      sleepers[i].wake.fetch_add(1, std::memory_order_seq_cst);
      futexWake(sleepers[i].wake, 1);
    }
    for (auto& thread : threads) thread.join();
    threads.clear();
  }
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached work may still run loops while the process exits.
  static WorkerPool* pool = new WorkerPool(availableCpuCount());
  return *pool;
}

WorkerPool::WorkerPool(size_t threads)
    : threadCount_(std::clamp<size_t>(threads, 1, detail::maxThreadCount)),
      state_(std::make_unique<State>(threadCount_)) {
  state_->threads.reserve(threadCount_ - 1);
  try {
    for (size_t i = 1; i < threadCount_; ++i) {
      state_->threads.emplace_back([state = state_.get(), i] {
        pthread_setname_np(pthread_self(), "burnix-worker");
        state->workerLoop(i);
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
  State& state = *state_;
  Slot* slot = nullptr;
  for (Slot& candidate : state.slots) {
    bool expected = false;
    if (candidate.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      slot = &candidate;
      break;
    }
  }
  if (!slot) {
    DepthGuard depth;
    fn.call(fn.context, 0, n);
    return;
  }

  // Chunks are whole multiples of grain, about four per thread for balance.
  const size_t threads = threadCount_;
  size_t units = n / grain + (n % grain != 0);
  size_t unitsPerChunk = std::max<size_t>(1, units / (threads * 4));
  while ((units + unitsPerChunk - 1) / unitsPerChunk > maxChunks) unitsPerChunk *= 2;
  size_t chunkSize = unitsPerChunk * grain;
  auto count = static_cast<uint32_t>((n + chunkSize - 1) / chunkSize);

  slot->failed.store(false, std::memory_order_relaxed);
  // Consecutive chunks per thread; with fewer chunks than threads, one each
  // for the first threads and nothing for the rest, who are not woken.
  for (size_t p = 0; p < threads; ++p) {
    Part& part = slot->parts[p];
    uint64_t begin = count >= threads ? uint64_t{count} * p / threads : std::min<uint64_t>(p, count);
    uint64_t end = count >= threads ? uint64_t{count} * (p + 1) / threads : std::min<uint64_t>(p + 1, count);
    part.fn = fn;
    part.n = n;
    part.chunkSize = chunkSize;
    part.word.store(end << 32 | begin, std::memory_order_release);
  }
  // Waking is a hint: a thread that falls asleep unseen now leaves its part
  // to the caller, who takes every chunk still open before it waits.
  for (size_t p = 1; p < std::min<size_t>(threads, count); ++p) state.wakeThread(p);

  state.participate(*slot, 0);

  auto finished = [&] { return state.finishedChunks(*slot, count) == count; };
  if (!spinUntil(finished)) {
    for (;;) {
      uint32_t wake = slot->wake.load(std::memory_order_seq_cst);
      slot->callerWaiting.store(1, std::memory_order_seq_cst);
      if (finished()) break;
      futexWait(slot->wake, wake);
    }
    slot->callerWaiting.store(0, std::memory_order_relaxed);
  }

  std::exception_ptr error = std::move(slot->error);
  slot->error = nullptr;
  slot->busy.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

}  // namespace platform
