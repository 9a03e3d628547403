// Element-wise bitwise and logical ops.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/elementwise_ops.h"

namespace mx {

using namespace ew;

// The bitwise ops use the integer dispatch and throw for any non-integral result dtype.
array bitwise_and(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::integer, Out::same, AndOp>(a, b, "bitwise_and");
}
array bitwise_or(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::integer, Out::same, OrOp>(a, b, "bitwise_or");
}
array bitwise_xor(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::integer, Out::same, XorOp>(a, b, "bitwise_xor");
}
array left_shift(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::integer, Out::same, ShlOp>(a, b, "left_shift");
}
array right_shift(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::integer, Out::same, ShrOp>(a, b, "right_shift");
}
// Both operands are cast to bool before the AND. That makes 2 with 1 true, where a bitwise AND of
// 2 and 1 gives 0.
array logical_and(const array& a, const array& b, StreamOrDevice s) {
  return binary_op<Types::integer, Out::same, AndOp>(astype(a, bool_, s), astype(b, bool_, s), "logical_and");
}
array logical_or(const array& a, const array& b, StreamOrDevice s) {
  return binary_op<Types::integer, Out::same, OrOp>(astype(a, bool_, s), astype(b, bool_, s), "logical_or");
}
// The input is cast to bool so NotOp sees only true and false.
array logical_not(const array& a, StreamOrDevice s) {
  return unary_op<Types::integer, Out::same, NotOp>(astype(a, bool_, s), "logical_not");
}
// For bool elements InvertOp uses logical not, and for integers it uses ~.
array bitwise_invert(const array& a, StreamOrDevice) {
  return unary_op<Types::integer, Out::same, InvertOp>(a, "bitwise_invert");
}

}  // namespace mx
