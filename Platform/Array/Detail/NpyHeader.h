#pragma once
// .npy layout: "\x93NUMPY", major and minor version bytes, a header length
// (2 bytes little-endian in version 1, 4 bytes in versions 2 and 3), then a
// Python dict literal {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
// padded with spaces and a newline, then the raw elements.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mx::detail {

inline constexpr uint64_t kMaxNpyHeaderBytes = 1ull << 20;

struct NpyHeader {
  char kind = 0;  // numpy kind letter: 'b' bool, 'u', 'i', 'f', 'c'
  size_t itemSize = 0;
  bool fortranOrder = false;
  std::vector<int64_t> shape;
  uint64_t dataOffset = 0;  // where the elements start
  uint64_t dataBytes = 0;   // product of the shape times the item size
};

// Parses and validates the header of a file of `fileSize` bytes whose first
// bytes are at `file`. Only little-endian (or byte-order-free) descriptors of
// bool, integer, float and complex kinds are accepted; the file must hold at
// least the bytes the shape needs. Throws std::invalid_argument naming the file.
NpyHeader parseNpyHeader(const unsigned char* file, uint64_t fileSize, std::string_view fileName);

// A version 1.0 header (magic through padding) for a C-order array, padded so
// that the elements start at a multiple of 64.
std::string serializeNpyHeader(std::string_view descr, const std::vector<int64_t>& shape);

}  // namespace mx::detail
