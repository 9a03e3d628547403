/*
 * Validates RoPE's rotated width and forwards either offset form, a single integer or an array of
 * per-row offsets, to the fused rope kernel together with the stored settings.
 */
#include "Platform/Array/nn/positional_encoding.h"

#include <stdexcept>
#include <string>

#include "Platform/Array/nn/Detail/fused.h"

namespace mx::nn {

RoPE::RoPE(int dims, bool traditional, float base, float scale)
    : dims_(dims), traditional_(traditional), base_(base), scale_(scale) {
  // Zero, negative and odd widths such as 63 all fail here.
  if (dims <= 0 || dims % 2 != 0)
    throw std::invalid_argument("[RoPE] The rotated dimensions must be positive and even, got " +
                                std::to_string(dims) + ".");
}

array RoPE::operator()(const array& x, int offset) {
  return detail::rope(x, dims_, traditional_, base_, scale_, offset);
}

array RoPE::operator()(const array& x, const array& offset) {
  return detail::rope(x, dims_, traditional_, base_, scale_, offset);
}

}  // namespace mx::nn
