#pragma once
// Values that cross a connection: the object and scalar kinds an interface may
// declare (string, file URL, array of strings, data, signed and unsigned 64-bit
// integers, double), plus null for an absent object.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

enum class XPCType : std::uint8_t {
  null = 0,
  string = 1,
  url = 2,
  stringArray = 3,
  int64 = 4,
  uint64 = 5,
  float64 = 6,
  data = 7,
};

std::string_view xpcTypeName(XPCType type);

// A file URL; `path` is absolute.
struct XPCURL {
  std::string path;
  bool operator==(const XPCURL&) const = default;
};

// Raw bytes; kept in a string so that large payloads move without copying.
struct XPCData {
  std::string bytes;
  bool operator==(const XPCData&) const = default;
};

using XPCNull = std::monostate;

// Alternative order follows XPCType.
using XPCValue = std::variant<XPCNull, std::string, XPCURL, std::vector<std::string>, std::int64_t,
                              std::uint64_t, double, XPCData>;

inline XPCType xpcTypeOf(const XPCValue& value) { return static_cast<XPCType>(value.index()); }

// One declared argument of a method or reply block.
struct XPCArgument {
  XPCType type = XPCType::null;
  bool nullable = false;
  bool operator==(const XPCArgument&) const = default;
};

}  // namespace platform
