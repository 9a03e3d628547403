/*
 * Maps every device and stream request to the single CPU device, hands out numbered streams and
 * treats synchronisation as a no-op.
 */
#include "Platform/Array/stream.h"

#include <atomic>

namespace mx {

namespace {
// Starts at 1 so that new_stream never returns index 0, which default_stream uses.
std::atomic<int> next_stream{1};
}

Device default_device() { return Device(Device::cpu, 0); }
void set_default_device(const Device&) {}
Stream default_stream(Device) { return Stream{0, Device(Device::cpu, 0)}; }
Stream new_stream(Device) { return Stream{next_stream++, Device(Device::cpu, 0)}; }
void synchronize() {}
void synchronize(Stream) {}

}  // namespace mx

#include "Platform/Array/primitives.h"

namespace mx::detail {
// constinit gives both per-thread values their starting value at compile time, with no dynamic
// initialisation on each new thread.
thread_local constinit Recorder* active_recorder = nullptr;
thread_local constinit int op_depth = 0;
}
