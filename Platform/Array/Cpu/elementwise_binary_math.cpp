// Element-wise binary math: integer division and remainder, extremes, powers, clip.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/elementwise_ops.h"

namespace mx {

using namespace ew;

// Integer division by zero yields 0 through FloorDivOp. Quotients round toward negative infinity.
array floor_divide(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, FloorDivOp>(a, b, "floor_divide");
}
array remainder(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, RemOp>(a, b, "remainder");
}
// The quotient and the remainder are computed in two separate passes, each broadcasting its
// operands. The vector holds the quotient first.
std::vector<array> divmod(const array& a, const array& b, StreamOrDevice s) {
  return {floor_divide(a, b, s), remainder(a, b, s)};
}
array maximum(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, MaxOp>(a, b, "maximum");
}
array minimum(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, MinOp>(a, b, "minimum");
}
// Integer operands stay integer. A negative integer exponent follows PowOp's rule, for example 2
// to the power -1 gives 0.
array power(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, PowOp>(a, b, "power");
}
array logaddexp(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::floating, Out::inexact, LogAddExpOp>(a, b, "logaddexp");
}
array arctan2(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::floating, Out::inexact, Atan2Op>(a, b, "arctan2");
}

// Maximum runs before minimum, so when a_min exceeds a_max the result is a_max. With min 5, max 3
// and x = 4: max(4, 5) = 5, then min(5, 3) = 3.
array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max, StreamOrDevice s) {
  if (!a_min && !a_max) throw std::invalid_argument("[clip] At least one of a_min and a_max must be given.");
  array out = a;
  if (a_min) out = maximum(out, *a_min, s);
  if (a_max) out = minimum(out, *a_max, s);
  return out;
}

}  // namespace mx
