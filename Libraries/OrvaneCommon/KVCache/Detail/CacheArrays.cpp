/*
 * Shape helpers for cache buffers laid out as [batch, heads, positions, headDim]. They slice and
 * write along one axis, format shapes as text for error messages, and parse strict decimals for
 * meta state. The checks reject keys and values of the wrong shape with an invalid_argument that
 * names the cache.
 */
#include "Libraries/OrvaneCommon/KVCache/Detail/CacheArrays.h"

#include <charconv>
#include <stdexcept>

#include "Platform/Array/ops.h"

namespace orvane::detail {

mx::array slicePositions(const mx::array& a, int begin, int end, int axis) {
  const int nd = a.ndim();
  // A negative axis counts from the end, so -2 on a 4-d buffer is axis 2.
  if (axis < 0) axis += nd;
  mx::Shape start(nd, 0);
  // Every other axis keeps its full extent.
  mx::Shape stop(a.shape().begin(), a.shape().end());
  start[axis] = begin;
  stop[axis] = end;
  return mx::slice(a, std::move(start), std::move(stop));
}

mx::array prefixPositions(const mx::array& a, int n, int axis) {
  // When the array is already n long, it is returned itself with no slice.
  if (a.dim(axis) == n) return a;
  return slicePositions(a, 0, n, axis);
}

mx::array writePositions(mx::array&& dst, const mx::array& update, int start, int axis) {
  const int nd = dst.ndim();
  if (axis < 0) axis += nd;
  // Example: buffer [1, 8, 256, 64] takes [1, 8, 4, 64] at 252 but throws at 253, and the other
  // axes must match exactly.
  bool fits = update.ndim() == nd && start >= 0 && start + update.dim(axis) <= dst.dim(axis);
  for (int i = 0; fits && i < nd; ++i) fits = i == axis || update.dim(i) == dst.dim(i);
  if (!fits) {
    throw std::invalid_argument("[KVCache] An update of shape " + shapeText(update) + " at position " +
                                std::to_string(start) + " does not fit a cache buffer of shape " + shapeText(dst) +
                                ".");
  }
  mx::Shape begin(nd, 0);
  mx::Shape stop(dst.shape().begin(), dst.shape().end());
  begin[axis] = start;
  stop[axis] = start + update.dim(axis);
  // dst is moved into slice_update, so the caller's buffer is given up.
  return mx::slice_update(std::move(dst), update, std::move(begin), std::move(stop));
}

mx::array freshCopy(const mx::array& a) { return mx::copy(a); }

std::optional<int> parseDecimal(std::string_view text) {
  // from_chars takes no leading '+', so one is stripped here, and '+-5' is then refused rather
  // than read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, an out-of-range value or no digits give nullopt, while '-5' parses.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void checkKeysValues(const mx::array& keys, const mx::array& values, const char* cacheName) {
  // The head dimension is not compared, so keys and values may differ in it.
  if (!keys.valid() || !values.valid() || keys.ndim() != 4 || values.ndim() != 4 || keys.dim(0) != values.dim(0) ||
      keys.dim(1) != values.dim(1) || keys.dim(2) != values.dim(2)) {
    throw std::invalid_argument(std::string("[") + cacheName +
                                "] Keys and values must be [batch, heads, positions, headDim] with the same batch, "
                                "heads and positions; got keys " +
                                (keys.valid() ? shapeText(keys) : "-") + " and values " +
                                (values.valid() ? shapeText(values) : "-") + ".");
  }
}

void checkMatchesBuffers(const mx::array& keys, const mx::array& values, const mx::array& keyBuffer,
                         const mx::array& valueBuffer, const char* cacheName) {
  auto matches = [](const mx::array& a, const mx::array& buffer) {
    // Positions are not compared, since the buffer holds a different count than the update.
    return buffer.ndim() == 4 && a.dim(0) == buffer.dim(0) && a.dim(1) == buffer.dim(1) && a.dim(3) == buffer.dim(3);
  };
  if (!matches(keys, keyBuffer) || !matches(values, valueBuffer)) {
    throw std::invalid_argument(std::string("[") + cacheName + "] Keys " + shapeText(keys) + " and values " +
                                shapeText(values) + " do not match the cached keys " + shapeText(keyBuffer) +
                                " and values " + shapeText(valueBuffer) + ".");
  }
}

std::string shapeText(const mx::array& a) {
  std::string out = "[";
  // Example: [1, 8, 4, 64]; a 0-d array gives [].
  for (int i = 0; i < a.ndim(); ++i) {
    if (i) out += ", ";
    out += std::to_string(a.dim(i));
  }
  return out + "]";
}

}  // namespace orvane::detail
