/*
 * The element-wise front ends, binary_op and unary_op, resolve the result dtype from weak-scalar
 * promotion. They then reject dtypes outside the op's Types category, cast the inputs, allocate
 * the output, and pick an element type T through one of four dispatch macros. Detail's kernels
 * then apply a scalar functor per element before the op is recorded against its original inputs.
 * Out chooses whether the output keeps that dtype, is bool, or forces integers to float32. The
 * functors define the per-element rules, including the bool cases and integer division by zero,
 * overflow and shifts. A functor with state, such as LeakyReluOp, is passed as an instance, and
 * the rest are default-constructed.
 */
#pragma once
// The element-wise op templates (promotion, type checks, dispatch over dtypes)
// and the scalar functors they apply. Internal to the array library: shared
// by the elementwise_*.cpp files, which each instantiate one group of ops.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/elementwise.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx::ew {

using detail::compute_t;

// Types selects both the accepted dtypes and the dispatch macro. Out selects the output dtype
// rule.
enum class Types { all, real, integer, floating };
enum class Out { same, boolean, inexact };

// The handle is checked before any dtype or shape is read from it.
inline void check_valid(const array& a, const char* op) {
  if (!a.valid()) throw std::invalid_argument(std::string("[") + op + "] Received an empty array handle.");
}

template <Types kTypes, Out kOut, class Op>
array binary_op(const array& a, const array& b, const char* name, Op op = Op{}) {
  detail::OpGuard guard;
  check_valid(a, name);
  check_valid(b, name);
  // The inexact adjustment below runs after promotion. For example, int32 with int32 becomes
  // float32, while float16 stays float16.
  Dtype dt = detail::result_type(a, b);
  if constexpr (kOut == Out::inexact) {
    if (!is_floating_point(dt) && !is_complex(dt)) dt = float32;
  }
  // The category checks run on the adjusted dtype. An inexact op therefore never fails the
  // floating check because of integer inputs.
  if constexpr (kTypes == Types::integer) {
    if (!is_integral(dt)) {
      throw std::invalid_argument(std::string("[") + name + "] Only integer types are supported, got " +
                                  std::string(dtype_to_string(dt)) + ".");
    }
  }
  if constexpr (kTypes == Types::floating) {
    if (is_complex(dt)) throw std::invalid_argument(std::string("[") + name + "] Not supported for complex64.");
  }
  // Equal shapes skip broadcast_shapes, which is otherwise called on every binary op.
  Shape shape = a.shape() == b.shape() ? a.shape() : broadcast_shapes(a.shape(), b.shape());
  // Both operands are cast to the result dtype, so the kernel sees a single element type T.
  array x = astype(a, dt);
  array y = astype(b, dt);
  array out = array::empty(std::move(shape), kOut == Out::boolean ? bool_ : dt);
// Comparisons and other boolean-output ops instantiate the kernel with a bool output, while the
// rest write T.
#define MX_BINARY_BODY(T)                                       \
  if constexpr (kOut == Out::boolean) {                         \
    detail::binary_kernel<T, bool>(x, y, out, op);              \
  } else {                                                      \
    detail::binary_kernel<T, T>(x, y, out, op);                 \
  }
  // if constexpr compiles only the dispatch macro matching the category, so T covers only that
  // category's types.
  if constexpr (kTypes == Types::all) {
    MX_DISPATCH_ALL(dt, T, MX_BINARY_BODY(T));
  } else if constexpr (kTypes == Types::integer) {
    MX_DISPATCH_INT(dt, T, name, MX_BINARY_BODY(T));
  } else if constexpr (kTypes == Types::floating) {
    MX_DISPATCH_FLOAT(dt, T, name, MX_BINARY_BODY(T));
  } else {
    MX_DISPATCH_REAL(dt, T, name, MX_BINARY_BODY(T));
  }
#undef MX_BINARY_BODY
  // The original a and b are recorded, not the cast copies.
  record(name, {&a, &b}, out);
  return out;
}

// Unary ops: kOut::inexact maps integer inputs to float32 first.
template <Types kTypes, Out kOut, class Op>
array unary_op(const array& a, const char* name, Op op = Op{}) {
  detail::OpGuard guard;
  check_valid(a, name);
  Dtype dt = a.dtype();
  array x = a;
  // The input is converted only when it is neither floating nor complex, so floating inputs keep
  // their own dtype and storage.
  if constexpr (kOut == Out::inexact) {
    if (!is_floating_point(dt) && !is_complex(dt)) {
      dt = float32;
      x = astype(a, dt);
    }
  }
  if constexpr (kTypes == Types::integer) {
    if (!is_integral(dt)) {
      throw std::invalid_argument(std::string("[") + name + "] Only integer types are supported, got " +
                                  std::string(dtype_to_string(dt)) + ".");
    }
  }
  if constexpr (kTypes == Types::floating) {
    if (is_complex(dt)) throw std::invalid_argument(std::string("[") + name + "] Not supported for complex64.");
  }
  array out = array::empty(x.shape(), kOut == Out::boolean ? bool_ : dt);
#define MX_UNARY_BODY(T)                                  \
  if constexpr (kOut == Out::boolean) {                   \
    detail::unary_kernel<T, bool>(x, out, op);            \
  } else {                                                \
    detail::unary_kernel<T, T>(x, out, op);               \
  }
  if constexpr (kTypes == Types::all) {
    MX_DISPATCH_ALL(dt, T, MX_UNARY_BODY(T));
  } else if constexpr (kTypes == Types::integer) {
    MX_DISPATCH_INT(dt, T, name, MX_UNARY_BODY(T));
  } else if constexpr (kTypes == Types::floating) {
    MX_DISPATCH_FLOAT(dt, T, name, MX_UNARY_BODY(T));
  } else {
    MX_DISPATCH_REAL(dt, T, name, MX_UNARY_BODY(T));
  }
#undef MX_UNARY_BODY
  record(name, {&a}, out);
  return out;
}

// This excludes bool, so each functor's bool branch is tested before its integer branch.
template <class T>
constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

struct AddOp {
  template <class T>
  T operator()(T a, T b) const {
    // For bool, add is OR, subtract is XOR (a != b), and multiply is AND. This keeps every result
    // a valid bool.
    if constexpr (std::is_same_v<T, bool>) return a || b;
    else return a + b;
  }
};
struct SubOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) return a != b;
    else return a - b;
  }
};
struct MulOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) return a && b;
    else return a * b;
  }
};
// At runtime divide always reaches this with a floating or complex type, because Out::inexact
// converts integer operands to float32 first.
struct DivOp {
  template <class T>
  T operator()(T a, T b) const { return a / b; }
};
struct MaxOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      // NaN is the only value for which `a != a` holds. Either operand being NaN therefore makes
      // the result NaN, instead of depending on operand order.
      if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
    }
    return a > b ? a : b;
  }
};
struct MinOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
    }
    return a < b ? a : b;
  }
};
// Integer division by zero gives 0 instead of trapping.
struct FloorDivOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) {
      return b ? a : false;
    } else if constexpr (is_int_v<T>) {
      // A zero divisor returns 0 instead of dividing.
      if (b == 0) return 0;
      if constexpr (std::is_signed_v<T>) {
        // Negation goes through the unsigned type so the minimum value does not overflow. For
        // int8, -128 / -1 wraps to -128.
        if (b == -1) return static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(a));
        T q = a / b;
        // C++ truncates toward zero, so the quotient is moved down by one when there is a
        // remainder and the signs differ. For example, -7 / 2 truncates to -3 and becomes -4.
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
      } else {
        return a / b;
      }
    } else {
      // For floating types, floor of the true quotient gives 7.0 / -2.0 = -3.5, which becomes -4.
      return std::floor(a / b);
    }
  }
};
// Python remainder: the result takes the divisor's sign.
struct RemOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) {
      return false;
    } else if constexpr (is_int_v<T>) {
      if (b == 0) return 0;
      if constexpr (std::is_signed_v<T>) {
        // The remainder for a divisor of -1 is always 0. Returning early avoids computing minimum
        // % -1, which overflows.
        if (b == -1) return 0;
        T r = a % b;
        // The remainder is shifted into the divisor's sign. For example, -7 % 3 = -1, which
        // becomes 2.
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return r;
      } else {
        return a % b;
      }
    } else {
      // fmod keeps the dividend's sign, so the same shift applies. fmod(-7, 3) = -1, which becomes
      // 2.
      T r = std::fmod(a, b);
      if (r != 0 && ((r < 0) != (b < 0))) r += b;
      return r;
    }
  }
};
struct PowOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) {
      // For bool, a to the power b is false only for false to the power true, since anything to
      // the power false is true.
      return a || !b;
    } else if constexpr (is_int_v<T>) {
      if constexpr (std::is_signed_v<T>) {
        // A negative exponent has a truncated result: 1 for base 1, ±1 by parity for base -1, and
        // 0 otherwise, including base 0.
        if (b < 0) return a == 1 ? 1 : (a == -1 ? ((b & 1) ? -1 : 1) : 0);
      }
      // Square-and-multiply in the unsigned type, so overflow wraps modulo 2^width. For 3^5, e =
      // 101 in binary: r = 3 and base = 9, then base = 81, then r = 3·81 = 243.
      std::make_unsigned_t<T> r = 1, base = static_cast<std::make_unsigned_t<T>>(a);
      for (auto e = static_cast<std::make_unsigned_t<T>>(b); e; e >>= 1) {
        if (e & 1) r *= base;
        base *= base;
      }
      return static_cast<T>(r);
    } else {
      return std::pow(a, b);
    }
  }
};
struct LogAddExpOp {
  template <class T>
  T operator()(T a, T b) const {
    // NaN in either input gives NaN before the comparison, since comparing NaN would drop it.
    if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
    T m = a > b ? a : b;
    // When the larger input is infinite, it is returned directly. Both inputs at -inf would
    // otherwise compute -inf - -inf = NaN.
    if (std::isinf(m)) return m;
    // Factoring out the maximum keeps the exponent at or below 0. For a = b = 0 the result is
    // log1p(1) = ln 2.
    return m + std::log1p(std::exp(-std::fabs(a - b)));
  }
};
// The first operand is the y coordinate and the second is x, as in std::atan2.
struct Atan2Op {
  template <class T>
  T operator()(T a, T b) const { return std::atan2(a, b); }
};
struct EqOp {
  template <class T>
  bool operator()(T a, T b) const { return a == b; }
};
struct NeOp {
  template <class T>
  bool operator()(T a, T b) const { return a != b; }
};
struct LtOp {
  template <class T>
  bool operator()(T a, T b) const { return a < b; }
};
struct LeOp {
  template <class T>
  bool operator()(T a, T b) const { return a <= b; }
};
struct GtOp {
  template <class T>
  bool operator()(T a, T b) const { return a > b; }
};
struct GeOp {
  template <class T>
  bool operator()(T a, T b) const { return a >= b; }
};
// AndOp, OrOp and XorOp also serve logical_and and logical_or, which cast their inputs to bool
// first.
struct AndOp {
  template <class T>
  T operator()(T a, T b) const { return a & b; }
};
struct OrOp {
  template <class T>
  T operator()(T a, T b) const { return a | b; }
};
struct XorOp {
  template <class T>
  T operator()(T a, T b) const { return a ^ b; }
};
// Shifts past the width give 0 (or the sign for a right shift of a negative value).
struct ShlOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) {
      // For bool, shifting by true always gives false, and shifting by false keeps the value.
      return a && !b;
    } else {
      // Counts that are negative or at least the bit width return 0. The shift is done in the
      // unsigned type, so int8 1 << 7 gives -128 instead of undefined behaviour.
      if (b < 0 || b >= static_cast<T>(sizeof(T) * 8)) return 0;
      return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) << b);
    }
  }
};
struct ShrOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) {
      return a && !b;
    } else {
      // Out-of-range counts fill with the sign: -1 for negative values, 0 otherwise. In-range
      // shifts of negatives are arithmetic, so -8 >> 1 = -4.
      if (b < 0 || b >= static_cast<T>(sizeof(T) * 8)) return (std::is_signed_v<T> && a < 0) ? T(-1) : T(0);
      return static_cast<T>(a >> b);
    }
  }
};

#define MX_UNARY_FN(NAME, EXPR)          \
  struct NAME {                          \
    template <class T>                   \
    T operator()(T x) const {            \
      return EXPR;                       \
    }                                    \
  };
// Each entry defines a one-line functor that keeps the element type. RoundOp uses nearbyint, which
// rounds ties to even under the default rounding mode, so 2.5 gives 2.
MX_UNARY_FN(ExpOp, std::exp(x))
MX_UNARY_FN(Expm1Op, std::expm1(x))
MX_UNARY_FN(LogOp, std::log(x))
MX_UNARY_FN(Log2Op, std::log2(x))
MX_UNARY_FN(Log10Op, std::log10(x))
MX_UNARY_FN(Log1pOp, std::log1p(x))
MX_UNARY_FN(SinOp, std::sin(x))
MX_UNARY_FN(CosOp, std::cos(x))
MX_UNARY_FN(TanOp, std::tan(x))
MX_UNARY_FN(AsinOp, std::asin(x))
MX_UNARY_FN(AcosOp, std::acos(x))
MX_UNARY_FN(AtanOp, std::atan(x))
MX_UNARY_FN(SinhOp, std::sinh(x))
MX_UNARY_FN(CoshOp, std::cosh(x))
MX_UNARY_FN(TanhOp, std::tanh(x))
MX_UNARY_FN(AsinhOp, std::asinh(x))
MX_UNARY_FN(AcoshOp, std::acosh(x))
MX_UNARY_FN(AtanhOp, std::atanh(x))
MX_UNARY_FN(SqrtOp, std::sqrt(x))
MX_UNARY_FN(RsqrtOp, T(1) / std::sqrt(x))
MX_UNARY_FN(RecipOp, T(1) / x)
MX_UNARY_FN(SigmoidOp, T(1) / (T(1) + std::exp(-x)))
MX_UNARY_FN(ErfOp, std::erf(x))
MX_UNARY_FN(FloorOp, std::floor(x))
MX_UNARY_FN(CeilOp, std::ceil(x))
MX_UNARY_FN(RoundOp, std::nearbyint(x))
MX_UNARY_FN(DegreesOp, x * T(57.29577951308232))
MX_UNARY_FN(RadiansOp, x * T(0.017453292519943295))
#undef MX_UNARY_FN

struct NegOp {
  // Unsigned negation wraps, so uint8 1 becomes 255. Bool is returned unchanged here, though
  // negative throws before reaching it.
  template <class T>
  T operator()(T x) const {
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (std::is_unsigned_v<T>) return static_cast<T>(T(0) - x);
    else return -x;
  }
};
struct AbsOp {
  template <class T>
  T operator()(T x) const {
    // Unsigned and bool values are already non-negative, so they pass through unchanged.
    if constexpr (std::is_unsigned_v<T> || std::is_same_v<T, bool>) return x;
    else if constexpr (std::is_integral_v<T>) return x < 0 ? static_cast<T>(-x) : x;
    else return std::abs(x);
  }
};
struct SignOp {
  template <class T>
  T operator()(T x) const {
    // NaN returns itself. Unsigned values give only 0 or 1.
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (std::is_unsigned_v<T>) return x != 0 ? T(1) : T(0);
    else if constexpr (std::is_floating_point_v<T>) return x != x ? x : (x > 0 ? T(1) : (x < 0 ? T(-1) : T(0)));
    else return x > 0 ? T(1) : (x < 0 ? T(-1) : T(0));
  }
};
struct SquareOp {
  template <class T>
  T operator()(T x) const {
    // For bool, squaring is the identity, since x·x equals x.
    if constexpr (std::is_same_v<T, bool>) return x;
    else return x * x;
  }
};
struct NotOp {
  // This is used after a cast to bool, where !x is exactly true or false.
  template <class T>
  T operator()(T x) const { return !x; }
};
struct InvertOp {
  template <class T>
  T operator()(T x) const {
    // Bool is special-cased because ~ on a bool promotes to int and gives -1 or -2, both of which
    // convert back to true.
    if constexpr (std::is_same_v<T, bool>) return !x;
    else return static_cast<T>(~x);
  }
};
struct IsNanOp {
  template <class T>
  bool operator()(T x) const {
    // For non-floating types, isnan, isinf, isposinf and isneginf are always false, and isfinite
    // is always true.
    if constexpr (std::is_floating_point_v<T>) return x != x;
    else return false;
  }
};
struct IsInfOp {
  template <class T>
  bool operator()(T x) const {
    if constexpr (std::is_floating_point_v<T>) return std::isinf(x);
    else return false;
  }
};
struct IsPosInfOp {
  template <class T>
  bool operator()(T x) const {
    if constexpr (std::is_floating_point_v<T>) return std::isinf(x) && x > 0;
    else return false;
  }
};
struct IsNegInfOp {
  template <class T>
  bool operator()(T x) const {
    if constexpr (std::is_floating_point_v<T>) return std::isinf(x) && x < 0;
    else return false;
  }
};
struct IsFiniteOp {
  template <class T>
  bool operator()(T x) const {
    if constexpr (std::is_floating_point_v<T>) return std::isfinite(x);
    else return true;
  }
};

// Inverse error function: Giles' single-precision approximation, refined
// with two Newton steps on erf in double.
struct ErfInvOp {
  template <class T>
  T operator()(T xt) const {
    // The whole computation is done in double, whatever the element type.
    double x = static_cast<double>(xt);
    if (x <= -1.0) return x == -1.0 ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::quiet_NaN();
    if (x >= 1.0) return x == 1.0 ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::quiet_NaN();
    if (x != x) return static_cast<T>(x);
    // w = -log(1 - x²) picks the polynomial. At x = 0, w = 0. The central branch holds while |x|
    // is below about 0.9966, where w reaches 5.
    double w = -std::log((1.0 - x) * (1.0 + x)), p;
    if (w < 5.0) {
      w -= 2.5;
      p = 2.81022636e-08;
      p = 3.43273939e-07 + p * w;
      p = -3.5233877e-06 + p * w;
      p = -4.39150654e-06 + p * w;
      p = 0.00021858087 + p * w;
      p = -0.00125372503 + p * w;
      p = -0.00417768164 + p * w;
      p = 0.246640727 + p * w;
      p = 1.50140941 + p * w;
    } else {
      w = std::sqrt(w) - 3.0;
      p = -0.000200214257;
      p = 0.000100950558 + p * w;
      p = 0.00134934322 + p * w;
      p = -0.00367342844 + p * w;
      p = 0.00573950773 + p * w;
      p = -0.0076224613 + p * w;
      p = 0.00943887047 + p * w;
      p = 1.00167406 + p * w;
      p = 2.83297682 + p * w;
    }
    // The polynomial times x gives the starting estimate. Each Newton step then divides the error
    // by erf's derivative, 2/√π · exp(-y²).
    double y = p * x;
    for (int i = 0; i < 2; ++i) {
      double err = std::erf(y) - x;
      y -= err / (1.1283791670955126 * std::exp(-y * y));
    }
    return static_cast<T>(y);
  }
};


}  // namespace mx::ew
