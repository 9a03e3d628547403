#pragma once
// Devices and streams as names: there is one CPU device; a "gpu" device or
// stream maps to it. Ops take a StreamOrDevice for API compatibility.

#include <variant>

namespace mx {

struct Device {
  enum class DeviceType { cpu, gpu };
  static constexpr DeviceType cpu = DeviceType::cpu;
  static constexpr DeviceType gpu = DeviceType::gpu;
  constexpr Device(DeviceType t = DeviceType::cpu, int i = 0) : type(t), index(i) {}
  DeviceType type;
  int index;
};
inline bool operator==(const Device& a, const Device& b) { return a.type == b.type && a.index == b.index; }

struct Stream {
  int index = 0;
  Device device;
};
inline bool operator==(const Stream& a, const Stream& b) { return a.index == b.index && a.device == b.device; }

using StreamOrDevice = std::variant<std::monostate, Stream, Device>;

Device default_device();
void set_default_device(const Device& d);
Stream default_stream(Device d);
Stream new_stream(Device d);
// Waits for the stream's queued work; work is eager here, so this returns at once.
void synchronize();
void synchronize(Stream s);

namespace metal {
// There is no Metal device on this platform.
inline bool is_available() { return false; }
}  // namespace metal

}  // namespace mx
