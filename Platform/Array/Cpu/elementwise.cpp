// Element-wise ops: promotion, broadcasting and the scalar kernels.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/elementwise.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace detail {

namespace {

// Decides the result when exactly one operand is weak; the weak side can only change the kind of
// the result, never widen it. A bool scalar yields the other dtype. A complex scalar yields
// complex64. An integer scalar keeps the other dtype unless that is bool. A float scalar keeps a
// float or complex other, so a float scalar with an int32 array gives float32.
Dtype weak_promote(Dtype scalar, Dtype other) {
  if (scalar == bool_) return other;
  if (is_complex(scalar)) return complex64;
  if (is_integral(scalar)) return other == bool_ ? scalar : other;
  // A float scalar keeps a float array's type and makes integers float32.
  if (is_floating_point(other) || is_complex(other)) return other;
  return float32;
}

}  // namespace

// The weak rule applies only when exactly one side is weak. If both or neither are weak, ordinary
// promote_types decides.
Dtype result_type(const array& a, const array& b) {
  bool wa = a.is_weak(), wb = b.is_weak();
  if (wa && !wb) return weak_promote(a.dtype(), b.dtype());
  if (wb && !wa) return weak_promote(b.dtype(), a.dtype());
  return promote_types(a.dtype(), b.dtype());
}

}  // namespace detail

namespace {

using detail::compute_t;

// Types limits which dtypes an op dispatches on. Out picks the output dtype: the computed type,
// bool, or float32 in place of integer and bool inputs.
enum class Types { all, real, integer, floating };
enum class Out { same, boolean, inexact };

void check_valid(const array& a, const char* op) {
  if (!a.valid()) throw std::invalid_argument(std::string("[") + op + "] Received an empty array handle.");
}

template <Types kTypes, Out kOut, class Op>
array binary_op(const array& a, const array& b, const char* name, Op op = Op{}) {
  detail::OpGuard guard;
  // Validation runs before any casting or allocation, so a bad handle throws without side effects.
  check_valid(a, name);
  check_valid(b, name);
  Dtype dt = detail::result_type(a, b);
  if constexpr (kOut == Out::inexact) {
    // For example, divide on int32 and int32 computes in float32.
    if (!is_floating_point(dt) && !is_complex(dt)) dt = float32;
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
  // Equal shapes skip the broadcast computation.
  Shape shape = a.shape() == b.shape() ? a.shape() : broadcast_shapes(a.shape(), b.shape());
  // Both inputs are cast to dt up front, so each kernel sees a single element type T for both
  // operands.
  array x = astype(a, dt);
  array y = astype(b, dt);
  // Comparisons compute in dt but write bool elements.
  array out = array::empty(std::move(shape), kOut == Out::boolean ? bool_ : dt);
#define MX_BINARY_BODY(T)                                       \
  if constexpr (kOut == Out::boolean) {                         \
    detail::binary_kernel<T, bool>(x, y, out, op);              \
  } else {                                                      \
    detail::binary_kernel<T, T>(x, y, out, op);                 \
  }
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
  // The original inputs are recorded rather than the cast copies x and y.
  record(name, {&a, &b}, out);
  return out;
}

// Unary ops: kOut::inexact maps integer inputs to float32 first.
template <Types kTypes, Out kOut, class Op>
array unary_op(const array& a, const char* name, Op op = Op{}) {
  detail::OpGuard guard;
  check_valid(a, name);
  Dtype dt = a.dtype();
  // x stays the original handle unless an integer or bool input has to be cast to float32.
  array x = a;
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
  // The output takes x's shape, which is a's shape, since a unary op needs no broadcasting.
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

// bool is excluded so that bool reaches the dedicated bool branches below instead of the integer
// arithmetic paths.
template <class T>
constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// On bool, add is OR, subtract is XOR and multiply is AND, which keeps results within {false,
// true}.
struct AddOp {
  template <class T>
  T operator()(T a, T b) const {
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
// divide forces a float or complex dtype before dispatch, so integer T never reaches this functor
// from divide.
struct DivOp {
  template <class T>
  T operator()(T a, T b) const { return a / b; }
};
// A NaN check is needed because comparisons with NaN are false. Without it, maximum(NaN, 1) would
// test NaN > 1, fail, and return 1 instead of NaN.
struct MaxOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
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
    // For bool, dividing by true returns a, and dividing by false returns false.
    if constexpr (std::is_same_v<T, bool>) {
      return b ? a : false;
    } else if constexpr (is_int_v<T>) {
      if (b == 0) return 0;
      if constexpr (std::is_signed_v<T>) {
        // Dividing by -1 negates through unsigned wraparound, so the minimum value stays itself
        // instead of overflowing in a / b.
        if (b == -1) return static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(a));
        // C++ division truncates toward zero, so the quotient is lowered when there is a remainder
        // and the signs differ. For -7 / 2 this gives q = -3 with remainder -1, so the result is
        // -4.
        T q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
      } else {
        return a / b;
      }
    } else {
      // Floating inputs take the floor of the true quotient.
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
        // Any value modulo -1 is 0, and returning early avoids evaluating the minimum value % -1.
        if (b == -1) return 0;
        T r = a % b;
        // The truncated remainder is moved into the divisor's sign. -7 % 3 gives -1, which becomes
        // 2; 7 % -3 gives 1, which becomes -2.
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return r;
      } else {
        return a % b;
      }
    } else {
      T r = std::fmod(a, b);
      // The fmod result is adjusted the same way as the integer case.
      if (r != 0 && ((r < 0) != (b < 0))) r += b;
      return r;
    }
  }
};
struct PowOp {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) {
      // For bool, a ** b is false only when a is false and b is true.
      return a || !b;
    } else if constexpr (is_int_v<T>) {
      if constexpr (std::is_signed_v<T>) {
        // A negative integer exponent gives 1 for base 1, ±1 by exponent parity for base -1, and 0
        // for every other base, including 0.
        if (b < 0) return a == 1 ? 1 : (a == -1 ? ((b & 1) ? -1 : 1) : 0);
      }
      // Exponentiation by squaring runs in unsigned arithmetic so overflow wraps. For 3 ** 5
      // (binary 101): r = 3 and base = 9; then base = 81; then r = 243.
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
    // NaN is checked explicitly because the max comparison below would silently drop it.
    if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
    T m = a > b ? a : b;
    // An infinite maximum returns directly, because a - b would be inf - inf = NaN when both are
    // the same infinity; for example, a = b = -inf returns -inf.
    if (std::isinf(m)) return m;
    // Factoring out the larger input keeps exp's argument at or below zero, so exp cannot overflow
    // for large inputs.
    return m + std::log1p(std::exp(-std::fabs(a - b)));
  }
};
struct Atan2Op {
  template <class T>
  T operator()(T a, T b) const { return std::atan2(a, b); }
};
// Comparison functors take T operands but return bool, which matches the bool output written for
// Out::boolean.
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
// Besides integer bitwise ops, these also serve logical_and and logical_or after both inputs are
// cast to bool.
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
      // For bool, a shift by true gives false, and a shift by false leaves a unchanged.
      return a && !b;
    } else {
      // Shifting by a negative amount or by the full width or more is undefined in C++, so those
      // cases return 0 here.
      if (b < 0 || b >= static_cast<T>(sizeof(T) * 8)) return 0;
      // The shift is done on the unsigned form, so a negative value shifts by its bit pattern.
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
      // An out-of-range right shift fills with the sign: int32 -8 >> 40 gives -1.
      if (b < 0 || b >= static_cast<T>(sizeof(T) * 8)) return (std::is_signed_v<T> && a < 0) ? T(-1) : T(0);
      return static_cast<T>(a >> b);
    }
  }
};

// Each generated functor applies EXPR to x and converts the result back to T.
#define MX_UNARY_FN(NAME, EXPR)          \
  struct NAME {                          \
    template <class T>                   \
    T operator()(T x) const {            \
      return EXPR;                       \
    }                                    \
  };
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
  template <class T>
  T operator()(T x) const {
    // bool is returned unchanged; negative rejects bool before it gets here. Unsigned negation
    // wraps, so uint8 1 gives 255.
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (std::is_unsigned_v<T>) return static_cast<T>(T(0) - x);
    else return -x;
  }
};
struct AbsOp {
  template <class T>
  T operator()(T x) const {
    if constexpr (std::is_unsigned_v<T> || std::is_same_v<T, bool>) return x;
    else if constexpr (std::is_integral_v<T>) return x < 0 ? static_cast<T>(-x) : x;
    else return std::abs(x);
  }
};
struct SignOp {
  template <class T>
  T operator()(T x) const {
    // NaN passes through unchanged, and both signed zeros give 0.
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (std::is_unsigned_v<T>) return x != 0 ? T(1) : T(0);
    else if constexpr (std::is_floating_point_v<T>) return x != x ? x : (x > 0 ? T(1) : (x < 0 ? T(-1) : T(0)));
    else return x > 0 ? T(1) : (x < 0 ? T(-1) : T(0));
  }
};
struct SquareOp {
  template <class T>
  T operator()(T x) const {
    if constexpr (std::is_same_v<T, bool>) return x;
    else return x * x;
  }
};
struct NotOp {
  template <class T>
  T operator()(T x) const { return !x; }
};
struct InvertOp {
  template <class T>
  T operator()(T x) const {
    // bool uses logical not, because ~ on a bool would promote it to int.
    if constexpr (std::is_same_v<T, bool>) return !x;
    else return static_cast<T>(~x);
  }
};
struct IsNanOp {
  template <class T>
  bool operator()(T x) const {
    // x != x is true only for NaN, and non-floating types can never hold NaN, so they always give
    // false; IsFiniteOp likewise gives true for them.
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
    double x = static_cast<double>(xt);
    // -1 and 1 map to infinities, and anything beyond them maps to NaN.
    if (x <= -1.0) return x == -1.0 ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::quiet_NaN();
    if (x >= 1.0) return x == 1.0 ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::quiet_NaN();
    // NaN fails both range tests above, so it lands here and is returned as NaN.
    if (x != x) return static_cast<T>(x);
    // w = -log(1 - x²) selects a branch: values near zero use a polynomial in w - 2.5, and the
    // tails use a polynomial in sqrt(w) - 3.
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
    // p * x is the first estimate, which the loop then corrects from the residual erf(y) - x.
    double y = p * x;
    for (int i = 0; i < 2; ++i) {
      double err = std::erf(y) - x;
      y -= err / (1.1283791670955126 * std::exp(-y * y));
    }
    return static_cast<T>(y);
  }
};

}  // namespace

array add(const array& a, const array& b, StreamOrDevice) { return binary_op<Types::all, Out::same, AddOp>(a, b, "add"); }
array subtract(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::same, SubOp>(a, b, "subtract");
}
array multiply(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::same, MulOp>(a, b, "multiply");
}
array divide(const array& a, const array& b, StreamOrDevice) {
  // Out::inexact means integer division yields float32 and never uses integer truncation.
  return binary_op<Types::all, Out::inexact, DivOp>(a, b, "divide");
}
array floor_divide(const array& a, const array& b, StreamOrDevice) {
  // These compute in the promoted dtype with the Python-style floor and sign rules of FloorDivOp
  // and RemOp.
  return binary_op<Types::real, Out::same, FloorDivOp>(a, b, "floor_divide");
}
array remainder(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, RemOp>(a, b, "remainder");
}
std::vector<array> divmod(const array& a, const array& b, StreamOrDevice s) {
  // The two results are computed by separate calls, so promotion and broadcasting happen twice.
  return {floor_divide(a, b, s), remainder(a, b, s)};
}
array maximum(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, MaxOp>(a, b, "maximum");
}
array minimum(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::same, MinOp>(a, b, "minimum");
}
array power(const array& a, const array& b, StreamOrDevice) {
  // Integer inputs stay integer, so a negative exponent follows PowOp's integer rule rather than
  // producing a fraction.
  return binary_op<Types::real, Out::same, PowOp>(a, b, "power");
}
array logaddexp(const array& a, const array& b, StreamOrDevice) {
  // Integer inputs are computed in float32.
  return binary_op<Types::floating, Out::inexact, LogAddExpOp>(a, b, "logaddexp");
}
array arctan2(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::floating, Out::inexact, Atan2Op>(a, b, "arctan2");
}
array equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::boolean, EqOp>(a, b, "equal");
}
array not_equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::all, Out::boolean, NeOp>(a, b, "not_equal");
}
array less(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, LtOp>(a, b, "less");
}
array less_equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, LeOp>(a, b, "less_equal");
}
array greater(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, GtOp>(a, b, "greater");
}
array greater_equal(const array& a, const array& b, StreamOrDevice) {
  return binary_op<Types::real, Out::boolean, GeOp>(a, b, "greater_equal");
}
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
array logical_and(const array& a, const array& b, StreamOrDevice s) {
  // Casting to bool first makes the & act on 0 and 1. Without it, 2 && 1 would compute 2 & 1 = 0
  // instead of true.
  return binary_op<Types::integer, Out::same, AndOp>(astype(a, bool_, s), astype(b, bool_, s), "logical_and");
}
array logical_or(const array& a, const array& b, StreamOrDevice s) {
  return binary_op<Types::integer, Out::same, OrOp>(astype(a, bool_, s), astype(b, bool_, s), "logical_or");
}
array logical_not(const array& a, StreamOrDevice s) {
  return unary_op<Types::integer, Out::same, NotOp>(astype(a, bool_, s), "logical_not");
}
array bitwise_invert(const array& a, StreamOrDevice) {
  return unary_op<Types::integer, Out::same, InvertOp>(a, "bitwise_invert");
}

array abs(const array& a, StreamOrDevice) {
  // Complex input yields float32 magnitudes, computed directly from a contiguous copy rather than
  // through unary_op.
  if (is_complex(a.dtype())) {
    array out = array::empty(a.shape(), float32);
    array c = contiguous(a);
    const complex64_t* src = c.data<complex64_t>();
    float* dst = out.data<float>();
    for (size_t i = 0; i < c.size(); ++i) dst[i] = std::abs(src[i]);
    return out;
  }
  return unary_op<Types::real, Out::same, AbsOp>(a, "abs");
}
array negative(const array& a, StreamOrDevice) {
  // bool is rejected here, so NegOp's bool branch is never reached through negative.
  if (a.dtype() == bool_) throw std::invalid_argument("[negative] Not supported for bool, use logical_not instead.");
  return unary_op<Types::all, Out::same, NegOp>(a, "negative");
}
array sign(const array& a, StreamOrDevice) { return unary_op<Types::real, Out::same, SignOp>(a, "sign"); }
array square(const array& a, StreamOrDevice) { return unary_op<Types::all, Out::same, SquareOp>(a, "square"); }
array reciprocal(const array& a, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, RecipOp>(a, "reciprocal");
}

// Every generated op maps integer and bool inputs to float32 and rejects complex64.
#define MX_FLOAT_UNARY(NAME, OP) \
  array NAME(const array& a, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, OP>(a, #NAME); }
MX_FLOAT_UNARY(exp, ExpOp)
MX_FLOAT_UNARY(expm1, Expm1Op)
MX_FLOAT_UNARY(log, LogOp)
MX_FLOAT_UNARY(log2, Log2Op)
MX_FLOAT_UNARY(log10, Log10Op)
MX_FLOAT_UNARY(log1p, Log1pOp)
MX_FLOAT_UNARY(sin, SinOp)
MX_FLOAT_UNARY(cos, CosOp)
MX_FLOAT_UNARY(tan, TanOp)
MX_FLOAT_UNARY(arcsin, AsinOp)
MX_FLOAT_UNARY(arccos, AcosOp)
MX_FLOAT_UNARY(arctan, AtanOp)
MX_FLOAT_UNARY(sinh, SinhOp)
MX_FLOAT_UNARY(cosh, CoshOp)
MX_FLOAT_UNARY(tanh, TanhOp)
MX_FLOAT_UNARY(arcsinh, AsinhOp)
MX_FLOAT_UNARY(arccosh, AcoshOp)
MX_FLOAT_UNARY(arctanh, AtanhOp)
MX_FLOAT_UNARY(sqrt, SqrtOp)
MX_FLOAT_UNARY(rsqrt, RsqrtOp)
MX_FLOAT_UNARY(sigmoid, SigmoidOp)
MX_FLOAT_UNARY(erf, ErfOp)
MX_FLOAT_UNARY(erfinv, ErfInvOp)
MX_FLOAT_UNARY(degrees, DegreesOp)
MX_FLOAT_UNARY(radians, RadiansOp)
#undef MX_FLOAT_UNARY

array floor(const array& a, StreamOrDevice) {
  // Integer input returns the same handle, since it is already whole.
  if (is_integral(a.dtype())) return a;
  return unary_op<Types::floating, Out::same, FloorOp>(a, "floor");
}
array ceil(const array& a, StreamOrDevice) {
  if (is_integral(a.dtype())) return a;
  return unary_op<Types::floating, Out::same, CeilOp>(a, "ceil");
}
array round(const array& a, int decimals, StreamOrDevice s) {
  if (is_integral(a.dtype())) return a;
  if (decimals == 0) return unary_op<Types::floating, Out::same, RoundOp>(a, "round");
  // Nonzero decimals scale, round and unscale. 1.234 with 2 gives 123.4, then 123, then 1.23; 1234
  // with -1 gives 123.4, then 123, then 1230.
  array scale(std::pow(10.0, decimals), a.dtype());
  return divide(unary_op<Types::floating, Out::same, RoundOp>(multiply(a, scale, s), "round"), scale, s);
}
array round(const array& a, StreamOrDevice s) { return round(a, 0, s); }

array isnan(const array& a, StreamOrDevice) { return unary_op<Types::real, Out::boolean, IsNanOp>(a, "isnan"); }
array isinf(const array& a, StreamOrDevice) { return unary_op<Types::real, Out::boolean, IsInfOp>(a, "isinf"); }
array isposinf(const array& a, StreamOrDevice) {
  return unary_op<Types::real, Out::boolean, IsPosInfOp>(a, "isposinf");
}
array isneginf(const array& a, StreamOrDevice) {
  return unary_op<Types::real, Out::boolean, IsNegInfOp>(a, "isneginf");
}
array isfinite(const array& a, StreamOrDevice) {
  return unary_op<Types::real, Out::boolean, IsFiniteOp>(a, "isfinite");
}

array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max, StreamOrDevice s) {
  // maximum runs before minimum, so if a_min exceeds a_max the result is a_max. For example, 5
  // clipped with min 3 and max 1 gives 1.
  if (!a_min && !a_max) throw std::invalid_argument("[clip] At least one of a_min and a_max must be given.");
  array out = a;
  if (a_min) out = maximum(out, *a_min, s);
  if (a_max) out = minimum(out, *a_max, s);
  return out;
}

namespace {

// All four operands are collapsed together against out's shape, and each gets its own element
// offset and inner stride. The condition is read as bool; x, y and out are read and written as T.
template <class T>
void where_kernel(const array& c, const array& x, const array& y, array& out) {
  const Strides* st[4] = {&c.strides(), &x.strides(), &y.strides(), &out.strides()};
  auto col = detail::collapse<4>(out.shape(), st);
  const bool* pc = c.data<bool>();
  const T* px = x.data<T>();
  const T* py = y.data<T>();
  T* po = out.data<T>();
  size_t rows = detail::row_count(col);
  size_t inner = static_cast<size_t>(col.shape.back());
  detail::parallel_for(rows, inner, [&](size_t rb, size_t re) {
    detail::for_each_row<4>(col, rb, re, [&](const int64_t* off, int64_t n, const int64_t* is) {
      for (int64_t i = 0; i < n; ++i)
        po[off[3] + i * is[3]] = pc[off[0] + i * is[0]] ? px[off[1] + i * is[1]] : py[off[2] + i * is[2]];
    });
  });
}

}  // namespace

array where(const array& condition, const array& x, const array& y, StreamOrDevice s) {
  detail::OpGuard guard;
  check_valid(condition, "where");
  check_valid(x, "where");
  check_valid(y, "where");
  // The result dtype comes from x and y only; the condition affects just the shape and is cast to
  // bool.
  Dtype dt = detail::result_type(x, y);
  Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), x.shape()), y.shape());
  array out = array::empty(shape, dt);
  // An empty result returns before any casting, and nothing is recorded.
  if (out.size() == 0) return out;
  array c = broadcast_to(astype(condition, bool_, s), shape, s);
  array xb = broadcast_to(astype(x, dt, s), shape, s);
  array yb = broadcast_to(astype(y, dt, s), shape, s);
  MX_DISPATCH_SIZE(out.itemsize(), T, where_kernel<T>(c, xb, yb, out));
  record("where", {&condition, &x, &y}, out);
  return out;
}

array nan_to_num(const array& a, float nan, std::optional<float> posinf, std::optional<float> neginf,
                 StreamOrDevice s) {
  // Non-floating input returns the same handle, since it cannot hold NaN or infinity.
  if (!is_floating_point(a.dtype())) return a;
  finfo info(a.dtype());
  array pv(posinf ? static_cast<double>(*posinf) : info.max, a.dtype());
  array nv(neginf ? static_cast<double>(*neginf) : info.min, a.dtype());
  // Every mask is computed from the original a, so earlier replacements cannot affect later tests.
  // Infinities default to finfo max and min unless a replacement is given.
  array out = where(isnan(a, s), array(nan, a.dtype()), a, s);
  out = where(isposinf(a, s), pv, out, s);
  return where(isneginf(a, s), nv, out, s);
}

array isclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
  // |a - b| <= atol + rtol * |b|, with infinities equal only to themselves.
  array diff = abs(subtract(a, b, s), s);
  // The tolerance and the difference are both compared in float32.
  array tol = add(array(atol, float32), multiply(array(rtol, float32), abs(b, s), s), s);
  array out = less_equal(astype(diff, float32, s), astype(tol, float32, s), s);
  // Equal infinities give inf - inf = NaN in the difference test, so this equality test is what
  // makes them match.
  out = logical_or(out, equal(a, b, s), s);
  if (equal_nan) out = logical_or(out, logical_and(isnan(a, s), isnan(b, s), s), s);
  return out;
}

bool allclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
  // isclose is reduced to one boolean scalar, which is read on the host.
  return all(isclose(a, b, rtol, atol, equal_nan, s), false, s).item<bool>();
}

bool array_equal(const array& a, const array& b, bool equal_nan, StreamOrDevice s) {
  // Shapes must match exactly with no broadcasting, and empty arrays of equal shape compare equal.
  if (a.shape() != b.shape()) return false;
  if (a.size() == 0) return true;
  array eq = equal(a, b, s);
  if (equal_nan) eq = logical_or(eq, logical_and(isnan(a, s), isnan(b, s), s), s);
  return all(eq, false, s).item<bool>();
}

namespace {

struct ReluOp {
  template <class T>
  T operator()(T x) const { return x > T(0) ? x : T(0); }
};
struct LeakyReluOp {
  // The slope is stored as float and converted to T at each call.
  float slope;
  template <class T>
  T operator()(T x) const { return x > T(0) ? x : static_cast<T>(slope) * x; }
};
struct SiluOp {
  template <class T>
  T operator()(T x) const { return x / (T(1) + std::exp(-x)); }
};
struct GeluOp {
  template <class T>
  T operator()(T x) const { return T(0.5) * x * (T(1) + std::erf(x * T(0.7071067811865476))); }
};
struct GeluApproxOp {
  template <class T>
  T operator()(T x) const {
    return T(0.5) * x * (T(1) + std::tanh(T(0.7978845608028654) * (x + T(0.044715) * x * x * x)));
  }
};
struct SoftplusOp {
  // This is log(1 + exp(x)) rewritten so that exp never overflows: x = 1000 gives 1000 +
  // log1p(exp(-1000)), which is 1000.
  template <class T>
  T operator()(T x) const { return (x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x))); }
};
struct MishOp {
  // The tanh argument is the same stable softplus form used by SoftplusOp.
  template <class T>
  T operator()(T x) const { return x * std::tanh((x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x)))); }
};

}  // namespace

// relu keeps the input dtype, so integer input stays integer.
array relu(const array& x, StreamOrDevice) { return unary_op<Types::real, Out::same, ReluOp>(x, "relu"); }
array leaky_relu(const array& x, float negative_slope, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, LeakyReluOp>(x, "leaky_relu", LeakyReluOp{negative_slope});
}
array silu(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, SiluOp>(x, "silu"); }
array gelu(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, GeluOp>(x, "gelu"); }
array gelu_approx(const array& x, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, GeluApproxOp>(x, "gelu_approx");
}
array softplus(const array& x, StreamOrDevice) {
  return unary_op<Types::floating, Out::inexact, SoftplusOp>(x, "softplus");
}
array mish(const array& x, StreamOrDevice) { return unary_op<Types::floating, Out::inexact, MishOp>(x, "mish"); }

// The operators forward to the named ops without passing a stream argument.
array operator-(const array& a) { return negative(a); }
array operator!(const array& a) { return logical_not(a); }
array operator~(const array& a) { return bitwise_invert(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator%(const array& a, const array& b) { return remainder(a, b); }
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
