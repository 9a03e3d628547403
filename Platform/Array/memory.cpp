/*
 * Serves buffers from one process-wide BufferCache that puts a 64-byte header before each block,
 * recording its usable capacity and how it was obtained, so free and allocation_size need only the
 * payload pointer. Freed blocks wait in a cache indexed both by capacity, for best-fit reuse, and
 * by recency, for eviction, all under one mutex. Every allocation is added to an active total that
 * is checked against the memory limit before any system call, and external mappings join that
 * total. Wired tickets only touch their own atomic counters.
 */
#include "Platform/Array/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>

namespace mx {

namespace {

constexpr size_t kHeader = 64;          // keeps the payload 64-byte aligned
constexpr size_t kMmapThreshold = 64 << 10;
// Tags stored in BlockHeader::source; release_block compares only against kFromMmap and frees
// anything else with std::free.
constexpr uint32_t kFromMalloc = 0x4d414c4c;
constexpr uint32_t kFromMmap = 0x4d4d4150;

// Sits kHeader bytes before the pointer handed out; the bytes between its end and the payload are
// padding.
struct BlockHeader {
  size_t capacity;  // usable bytes after the header
  uint32_t source;
};

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<size_t>(pages) * page_size() : size_t(8) << 30;
}

// Small blocks come in quarter-power-of-two classes so freed blocks are found
// again; large ones are page-rounded and reused when at most 25% too big.
size_t capacity_for(size_t size) {
  // Large case, with 4 KiB pages: size 100000 plus the header is 100064, rounded up to 25 pages
  // (102400), giving capacity 102336, so header and payload fill the pages exactly.
  if (size >= kMmapThreshold - kHeader) {
    size_t page = page_size();
    return ((size + kHeader + page - 1) / page) * page - kHeader;
  }
  if (size <= 64) return 64;
  // Small case: size 100 gives p 64, step 16, capacity 112; size 65 gives 80; size 128 stays 128,
  // because size - 1 keeps an exact power of two in its own class.
  size_t p = size_t(1) << (63 - __builtin_clzll(size - 1));  // largest power of two < size
  size_t step = p / 4;
  return ((size + step - 1) / step) * step;
}

// Small capacities are class sizes, so only an exact class is reused; a large request accepts a
// cached block up to 25% bigger, e.g. capacity 102336 takes one of up to 127920.
size_t reuse_limit(size_t capacity) {
  if (capacity + kHeader < kMmapThreshold) return capacity;
  return capacity + capacity / 4;
}

class BufferCache {
 public:
  // By default the memory limit is 1.5 times physical memory and the cache limit a quarter of it.
  BufferCache() : memory_limit_(physical_memory() + physical_memory() / 2), cache_limit_(physical_memory() / 4) {}

  void* malloc(size_t size) {
    size_t cap = capacity_for(size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // lower_bound yields the smallest cached block at least as large; reusing it moves its bytes
      // from the cache figure to the active one.
      auto it = by_size_.lower_bound(cap);
      if (it != by_size_.end() && it->first <= reuse_limit(cap)) {
        void* p = it->second->ptr;
        size_t got = it->first;
        lru_.erase(it->second);
        by_size_.erase(it);
        cache_memory_ -= got;
        note_active(got);
        return p;
      }
      if (active_ + cap > memory_limit_) {
        release_cached(0);
        if (active_ + cap > memory_limit_) {
          throw std::runtime_error("[malloc] Attempting to allocate " + std::to_string(size) +
                                   " bytes which is greater than the memory limit of " +
                                   std::to_string(memory_limit_) + " bytes.");
        }
      }
      // The bytes are reserved under the lock while the system allocation runs after the lock is
      // released, so other callers see the reservation without waiting on mmap.
      note_active(cap);
    }
    void* p = allocate_block(cap);
    if (!p) {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ -= cap;
      release_cached(0);
      throw std::bad_alloc();
    }
    return p;
  }

  void free(void* p) {
    // The capacity comes from the block's own header; a null pointer must not get here, which
    // allocator::free ensures.
    size_t cap = header_of(p)->capacity;
    std::lock_guard<std::mutex> lock(mutex_);
    active_ -= cap;
    // A block bigger than the whole cache limit goes straight back to the system rather than
    // evicting everything else.
    if (cap > cache_limit_) {
      release_block(p);
      return;
    }
    // New entries go to the front, so the back of lru_ is the least recently freed; by_size_ holds
    // an iterator into the list that stays valid until that entry is erased.
    lru_.push_front(Entry{p, cap});
    by_size_.emplace(cap, lru_.begin());
    cache_memory_ += cap;
    if (cache_memory_ > cache_limit_) release_cached(cache_limit_);
  }

  void add_external(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    note_active(bytes);
  }
  void remove_external(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ -= bytes;
  }

  size_t active() {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }
  size_t peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  void reset_peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    peak_ = active_;
  }
  size_t cache_memory() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_memory_;
  }
  size_t set_memory_limit(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(memory_limit_, limit);
  }
  size_t memory_limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_limit_;
  }
  size_t set_cache_limit(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t old = std::exchange(cache_limit_, limit);
    release_cached(cache_limit_);
    return old;
  }
  void clear() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_cached(0);
    }
    // Afterwards malloc_trim hands freed heap pages of small blocks to the kernel; mmap blocks
    // were already unmapped by release_cached.
    malloc_trim(0);
  }

  static BlockHeader* header_of(void* p) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader); }

 private:
  struct Entry {
    void* ptr;
    size_t capacity;
  };

  void note_active(size_t bytes) {
    active_ += bytes;
    if (active_ > peak_) peak_ = active_;
  }

  // Frees least recently cached blocks until the cache holds at most `target`.
  void release_cached(size_t target) {
    // Several cached blocks can share a capacity, so the by_size_ entry is matched by pointer
    // before the list entry is popped.
    while (cache_memory_ > target && !lru_.empty()) {
      Entry e = lru_.back();
      auto range = by_size_.equal_range(e.capacity);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second->ptr == e.ptr) {
          by_size_.erase(it);
          break;
        }
      }
      lru_.pop_back();
      cache_memory_ -= e.capacity;
      release_block(e.ptr);
    }
  }

  static void* allocate_block(size_t cap) {
    char* base;
    uint32_t source;
    if (cap + kHeader >= kMmapThreshold) {
      // Anonymous mappings start on a page boundary, so the payload after the 64-byte header is
      // 64-byte aligned as well.
      void* m = mmap(nullptr, cap + kHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) return nullptr;
      base = static_cast<char*>(m);
      source = kFromMmap;
    } else {
      // aligned_alloc needs a size that is a multiple of the alignment.
      base = static_cast<char*>(std::aligned_alloc(64, (cap + kHeader + 63) & ~size_t{63}));
      if (!base) return nullptr;
      source = kFromMalloc;
    }
    auto* h = reinterpret_cast<BlockHeader*>(base);
    h->capacity = cap;
    h->source = source;
    return base + kHeader;
  }

  static void release_block(void* p) {
    BlockHeader* h = header_of(p);
    if (h->source == kFromMmap) {
      munmap(h, h->capacity + kHeader);
    } else {
      std::free(h);
    }
  }

  std::mutex mutex_;
  std::list<Entry> lru_;
  std::multimap<size_t, std::list<Entry>::iterator> by_size_;
  size_t active_ = 0;
  size_t peak_ = 0;
  size_t cache_memory_ = 0;
  size_t memory_limit_;
  size_t cache_limit_;
};

BufferCache& cache() {
  static BufferCache* instance = new BufferCache();  // outlives static arrays
  return *instance;
}

std::atomic<size_t> wired_limit{0};
std::atomic<size_t> wired_total{0};

}  // namespace

namespace allocator {

Buffer malloc(size_t size) {
  // A zero-byte request never reaches the cache; free and allocation_size treat the null buffer as
  // a no-op and size 0.
  if (size == 0) return Buffer(nullptr);
  return Buffer(cache().malloc(size));
}

void free(Buffer buffer) {
  if (buffer.raw_ptr()) cache().free(buffer.raw_ptr());
}

size_t allocation_size(Buffer buffer) {
  return buffer.raw_ptr() ? BufferCache::header_of(buffer.raw_ptr())->capacity : 0;
}

void add_external_memory(size_t bytes) { cache().add_external(bytes); }
void remove_external_memory(size_t bytes) { cache().remove_external(bytes); }

}  // namespace allocator

size_t get_active_memory() { return cache().active(); }
size_t get_peak_memory() { return cache().peak(); }
void reset_peak_memory() { cache().reset_peak(); }
size_t get_cache_memory() { return cache().cache_memory(); }
size_t set_memory_limit(size_t limit) { return cache().set_memory_limit(limit); }
size_t get_memory_limit() { return cache().memory_limit(); }
size_t set_cache_limit(size_t limit) { return cache().set_cache_limit(limit); }
size_t set_wired_limit(size_t limit) { return wired_limit.exchange(limit); }
void clear_cache() { cache().clear(); }

const std::map<std::string, DeviceInfoValue>& device_info() {
  static const std::map<std::string, DeviceInfoValue> info = {
      {"architecture", std::string("cpu")},
      {"device_name", std::string("cpu")},
      {"memory_size", physical_memory()},
      {"max_buffer_length", physical_memory()},
      {"max_recommended_working_set_size", size_t(0)},
  };
  return info;
}

WiredMemoryTicket::WiredMemoryTicket(size_t bytes) : bytes_(bytes) { wired_total += bytes; }
WiredMemoryTicket::~WiredMemoryTicket() { wired_total -= bytes_; }
size_t WiredMemoryTicket::total() { return wired_total.load(); }

}  // namespace mx
