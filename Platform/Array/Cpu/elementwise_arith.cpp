// Element-wise arithmetic: result types, the four basic ops and the operators.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/elementwise_ops.h"

namespace mx {

using namespace ew;

namespace detail {

namespace {

// A weak operand gives way to the other operand's dtype unless its kind is wider. A bool scalar
// takes the other type. An integer scalar keeps bool arrays at the scalar's type and otherwise
// adopts the array's type, so int with float16 gives float16. Complex always gives complex64.
Dtype weak_promote(Dtype scalar, Dtype other) {
  if (scalar == bool_) return other;
  if (is_complex(scalar)) return complex64;
  if (is_integral(scalar)) return other == bool_ ? scalar : other;
  // A float scalar keeps a float array's type and makes integers float32.
  if (is_floating_point(other) || is_complex(other)) return other;
  // A float scalar meeting an integer or bool array yields float32, whatever the integer's width.
  return float32;
}

}  // namespace

// The weak rules apply only when exactly one side is weak. When both or neither are weak, plain
// promote_types decides.
Dtype result_type(const array& a, const array& b) {
  bool wa = a.is_weak(), wb = b.is_weak();
  if (wa && !wb) return weak_promote(a.dtype(), b.dtype());
  if (wb && !wa) return weak_promote(b.dtype(), a.dtype());
  return promote_types(a.dtype(), b.dtype());
}

}  // namespace detail

// Types::all includes bool, where AddOp computes logical OR, so true + true stays true.
array add(const array& a, const array& b, StreamOrDevice) { return binary_op<Types::all, Out::same, AddOp>(a, b, "add"); }
array subtract(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::same, SubOp>(a, b, "subtract");
}
array multiply(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::same, MulOp>(a, b, "multiply");
}
// Out::inexact converts integer operands to float32 before dividing, so 7 / 2 gives 3.5 rather
// than 3.
array divide(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::inexact, DivOp>(a, b, "divide");
}

// Each operator forwards to the named function with its default stream or device argument.
array operator-(const array& a) { return negative(a); }
array operator!(const array& a) { return logical_not(a); }
array operator~(const array& a) { return bitwise_invert(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator%(const array& a, const array& b) { return remainder(a, b); }
// As overloaded functions, && and || evaluate both operands and do not short-circuit.
array operator&&(const array& a, const array& b) { return logical_and(a, b); }
array operator||(const array& a, const array& b) { return logical_or(a, b); }
array operator&(const array& a, const array& b) { return bitwise_and(a, b); }
array operator|(const array& a, const array& b) { return bitwise_or(a, b); }
array operator^(const array& a, const array& b) { return bitwise_xor(a, b); }
array operator<<(const array& a, const array& b) { return left_shift(a, b); }
array operator>>(const array& a, const array& b) { return right_shift(a, b); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }

}  // namespace mx
