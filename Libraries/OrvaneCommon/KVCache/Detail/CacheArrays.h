#pragma once
// Small array helpers the cache classes share.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Array/array.h"

namespace orvane::detail {

// Positions [begin, end) of axis `axis` (negative counts from the end): a view.
mx::array slicePositions(const mx::array& a, int begin, int end, int axis = 2);
// The first n positions: the array itself when it holds exactly n.
mx::array prefixPositions(const mx::array& a, int n, int axis = 2);
// Writes `update` into positions start ..< start + update.dim(axis) of dst,
// in place when nothing else shares dst's buffer. Checks the fit first, so a
// bad update throws with dst untouched.
mx::array writePositions(mx::array&& dst, const mx::array& update, int start, int axis = 2);
// An independent copy with its own buffer.
mx::array freshCopy(const mx::array& a);

// A decimal integer with an optional sign and nothing else, within int range.
std::optional<int> parseDecimal(std::string_view text);

// Keys and values must be [B, H, S, D] with matching B, H and S.
void checkKeysValues(const mx::array& keys, const mx::array& values, const char* cacheName);

// Incoming keys and values must share batch, heads and head dims with the
// buffers; checked before any buffer changes.
void checkMatchesBuffers(const mx::array& keys, const mx::array& values, const mx::array& keyBuffer,
                         const mx::array& valueBuffer, const char* cacheName);

// "[1, 8, 512, 64]".
std::string shapeText(const mx::array& a);

}  // namespace orvane::detail
