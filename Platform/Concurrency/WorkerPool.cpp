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

// The claim word of a slot: generation (32 bits) | chunk count (16) | next chunk (16).
constexpr uint64_t packClaim(uint64_t generation, uint64_t count, uint64_t next) {
  return generation << 32 | count << 16 | next;
}
constexpr uint32_t claimCount(uint64_t word) { return static_cast<uint32_t>(word >> 16 & 0xffff); }
constexpr uint32_t claimNext(uint64_t word) { return static_cast<uint32_t>(word & 0xffff); }
constexpr size_t maxChunks = 0xffff;

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

}  // namespace

// One loop in flight. A chunk is claimed by a compare-and-swap of the claim
// word; the loop's fields are written before the word is published (release)
// and read only after a successful claim (acquire), so they are stable: the
// slot is not reused before every claimed chunk has been counted in `done`.
struct alignas(64) Slot {
  std::atomic<uint64_t> claim{0};
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> callerWaiting{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> busy{false};  // owned by a caller
  WorkerPool::RangeFunction fn{};
  size_t n = 0;
  size_t chunkSize = 0;
  std::exception_ptr error;  // first failure, under State::errorMutex
};

struct WorkerPool::State {
  Slot slots[slotCount];
  alignas(64) std::atomic<uint32_t> epoch{0};  // bumped per published loop
  alignas(64) std::atomic<uint32_t> sleepers{0};
  std::atomic<bool> stopping{false};
  std::mutex errorMutex;
  std::vector<std::thread> threads;

  // Claims and runs one chunk of `slot`; false when none is left.
  bool runOne(Slot& slot) {
    uint64_t word = slot.claim.load(std::memory_order_relaxed);
    for (;;) {
      if (claimNext(word) >= claimCount(word)) return false;
      if (slot.claim.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed))
        break;
    }
    uint32_t count = claimCount(word);
    if (!slot.failed.load(std::memory_order_relaxed)) {
      size_t begin = claimNext(word) * slot.chunkSize;
      size_t end = std::min(slot.n, begin + slot.chunkSize);
      DepthGuard depth;
      try {
        slot.fn.call(slot.fn.context, begin, end);
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!slot.error) slot.error = std::current_exception();
        slot.failed.store(true, std::memory_order_relaxed);
      }
    }
    if (slot.done.fetch_add(1, std::memory_order_acq_rel) + 1 == count &&
        slot.callerWaiting.load(std::memory_order_seq_cst) != 0) {
      futexWake(slot.done, INT_MAX);
    }
    return true;
  }

  void workerLoop() {
    while (!stopping.load(std::memory_order_relaxed)) {
      uint32_t seen = epoch.load(std::memory_order_seq_cst);
      bool worked = false;
      for (Slot& slot : slots)
        while (runOne(slot)) worked = true;
      if (worked) continue;
      if (spinUntil([&] { return epoch.load(std::memory_order_relaxed) != seen; })) continue;
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      futexWait(epoch, seen);  // returns at once if a loop came meanwhile
      sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void stop() {
    stopping.store(true);
    epoch.fetch_add(1, std::memory_order_seq_cst);
    futexWake(epoch, INT_MAX);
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
    : threadCount_(std::clamp<size_t>(threads, 1, detail::maxThreadCount)), state_(std::make_unique<State>()) {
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
  size_t units = n / grain + (n % grain != 0);
  size_t unitsPerChunk = std::max<size_t>(1, units / (threadCount_ * 4));
  while ((units + unitsPerChunk - 1) / unitsPerChunk > maxChunks) unitsPerChunk *= 2;
  size_t chunkSize = unitsPerChunk * grain;
  auto count = static_cast<uint32_t>((n + chunkSize - 1) / chunkSize);

  slot->fn = fn;
  slot->n = n;
  slot->chunkSize = chunkSize;
  slot->done.store(0, std::memory_order_relaxed);
  slot->failed.store(false, std::memory_order_relaxed);
  uint64_t generation = (slot->claim.load(std::memory_order_relaxed) >> 32) + 1;
  slot->claim.store(packClaim(generation & 0xffffffff, count, 0), std::memory_order_release);
  state.epoch.fetch_add(1, std::memory_order_seq_cst);
  if (uint32_t sleeping = state.sleepers.load(std::memory_order_seq_cst)) {
    futexWake(state.epoch, static_cast<int>(std::min<size_t>(sleeping, count - 1)));
  }

  while (state.runOne(*slot)) {
  }

  auto finished = [&] { return slot->done.load(std::memory_order_acquire) == count; };
  if (!spinUntil(finished)) {
    slot->callerWaiting.store(1, std::memory_order_seq_cst);
    for (;;) {
      uint32_t done = slot->done.load(std::memory_order_seq_cst);
      if (done == count) break;
      futexWait(slot->done, done);
    }
    slot->callerWaiting.store(0, std::memory_order_relaxed);
  }

  std::exception_ptr error = std::move(slot->error);
  slot->error = nullptr;
  slot->busy.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

}  // namespace platform
