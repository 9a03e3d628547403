#pragma once
// Memory of the running process, standing in for the kernel's task VM info:
// the footprint is the resident set (VmRSS) and the peak its high-water mark
// (VmHWM), both from /proc/self/status, in bytes. Any failure gives 0 and 0.

#include <cstdint>
#include <string_view>

namespace platform {

struct TaskFootprint {
  std::uint64_t footprint = 0;
  std::uint64_t peak = 0;
};

// Asks the kernel again on every call.
TaskFootprint currentTaskFootprint();

// The figures of a /proc/<pid>/status text; {0, 0} unless both fields are
// present and well-formed. The peak is never below the footprint (the kernel
// updates the high-water mark lazily).
TaskFootprint parseTaskFootprint(std::string_view status);

}  // namespace platform
