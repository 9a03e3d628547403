#pragma once
// Safetensors layout: an 8-byte little-endian length N, N bytes of JSON
// (tensor name -> {"dtype", "shape", "data_offsets": [begin, end]}, plus an
// optional "__metadata__" string map), then the data section. Offsets are
// relative to the start of the data section.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mx::detail {

// Headers longer than this are refused before any JSON is parsed.
inline constexpr uint64_t kMaxSafetensorsHeaderBytes = 100ull << 20;

struct SafetensorsEntry {
  std::string name;
  std::string dtype;  // as written: "F32", "BF16", "F8_E4M3", ...
  std::vector<int64_t> shape;
  uint64_t begin = 0;  // byte range within the data section
  uint64_t end = 0;
};

struct SafetensorsHeader {
  uint64_t dataOffset = 0;  // 8 + header length: where the data section starts
  std::vector<SafetensorsEntry> tensors;  // in header order
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Bytes per element of a safetensors dtype name, or none for an unknown one.
std::optional<size_t> safetensorsItemSize(std::string_view dtype);

// Parses and validates the header of a file of `fileSize` bytes whose first
// bytes are at `file` (at least min(fileSize, 8 + N) readable). Every entry is
// checked against the data section; overlapping byte ranges are refused.
// Throws std::invalid_argument naming `fileName` (and the tensor at fault).
SafetensorsHeader parseSafetensorsHeader(const unsigned char* file, uint64_t fileSize,
                                         std::string_view fileName);

// Builds the length prefix and the JSON header, padded with spaces so that
// the data section starts at a multiple of 8. Entries are written in order.
std::string serializeSafetensorsHeader(
    const std::vector<SafetensorsEntry>& tensors,
    const std::vector<std::pair<std::string, std::string>>& metadata);

}  // namespace mx::detail
