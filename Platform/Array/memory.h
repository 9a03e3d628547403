#pragma once
// Buffer allocator with a reuse cache, and the memory figures the service
// reports. Buffers of 64 KiB and more come from mmap so that clear_cache
// gives them back to the kernel; smaller ones from malloc (then malloc_trim).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

namespace mx {

namespace allocator {

// A block of memory owned by the allocator; `raw_ptr` is 64-byte aligned.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(void* ptr) : ptr_(ptr) {}
  void* raw_ptr() const { return ptr_; }

 private:
  void* ptr_ = nullptr;
};

// Allocates `size` bytes (a size of 0 gives a null buffer). Reuses a cached
// block when one fits. Throws std::runtime_error when the memory limit would
// be exceeded even after the cache is emptied.
Buffer malloc(size_t size);
// Returns the block to the cache (or to the system past the cache limit).
void free(Buffer buffer);
// The usable size of a block from `malloc`.
size_t allocation_size(Buffer buffer);

// Memory the allocator does not own but that arrays use (memory-mapped weight
// files): counted in the active figure once per mapping.
void add_external_memory(size_t bytes);
void remove_external_memory(size_t bytes);

}  // namespace allocator

// Bytes in live buffers (allocator buffers plus external mappings).
size_t get_active_memory();
// The highest active figure since start or the last reset.
size_t get_peak_memory();
void reset_peak_memory();
// Bytes held in the reuse cache.
size_t get_cache_memory();
// Each setter returns the previous value.
size_t set_memory_limit(size_t limit);
size_t get_memory_limit();
size_t set_cache_limit(size_t limit);
size_t set_wired_limit(size_t limit);
// Frees every cached buffer and hands freed heap memory back to the kernel.
void clear_cache();

// Device facts as the GPU backends report them; on this CPU build the
// "max_recommended_working_set_size" is 0 (no limit).
using DeviceInfoValue = std::variant<std::string, size_t>;
const std::map<std::string, DeviceInfoValue>& device_info();

// Accounting for memory a computation asks to keep resident. Nothing is wired
// on this platform: the ticket only counts.
class WiredMemoryTicket {
 public:
  explicit WiredMemoryTicket(size_t bytes);
  ~WiredMemoryTicket();
  WiredMemoryTicket(const WiredMemoryTicket&) = delete;
  WiredMemoryTicket& operator=(const WiredMemoryTicket&) = delete;
  size_t bytes() const { return bytes_; }
  // Sum of the live tickets' bytes.
  static size_t total();

 private:
  size_t bytes_;
};

// Runs f under a ticket for `bytes` and returns its result.
template <class F>
auto withWiredLimit(size_t bytes, F&& f) -> decltype(f()) {
  WiredMemoryTicket ticket(bytes);
  return f();
}

}  // namespace mx
