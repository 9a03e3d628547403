// complex64 element-wise helpers on the shared element-wise drivers.

#include "Platform/Array/complex.h"

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/elementwise.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace {

// Rejects a handle with no array behind it before any shape or dtype is read.
void check_valid(const array& a, const char* op) {
  if (!a.valid()) throw std::invalid_argument(std::string("[") + op + "] Received an empty array handle.");
}

// Each reports itself while a gradient transform runs: complex values carry no
// gradient, so one asked for through them fails instead of stopping here.
template <class Op>
array complex_to_real(const char* name, const array& a, Op op) {
  detail::OpGuard guard;
  // The result is always float32 of the input's shape, and the kernel reads complex64 elements, so
  // callers reach this only with complex input.
  array out = array::empty(a.shape(), float32);
  detail::unary_kernel<complex64_t, float>(a, out, op);
  record(name, {&a}, out);
  return out;
}

template <class Op>
array complex_to_complex(const char* name, const array& a, Op op) {
  detail::OpGuard guard;
  // Casting first lets the kernel always read complex64, while record still names the caller's
  // array as the input.
  array x = astype(a, complex64);
  array out = array::empty(x.shape(), complex64);
  detail::unary_kernel<complex64_t, complex64_t>(x, out, op);
  record(name, {&a}, out);
  return out;
}

template <class Op>
array reals_to_complex(const char* name, const array& a, const array& b, Op op) {
  detail::OpGuard guard;
  // Promotion finds a complex operand among the two, e.g. float32 with complex64 gives complex64
  // and is rejected; both are then read as float32.
  Dtype t = promote_types(a.dtype(), b.dtype());
  if (is_complex(t)) throw std::invalid_argument(std::string("[") + name + "] Expected real inputs, got complex64.");
  array x = astype(a, float32), y = astype(b, float32);
  // Equal shapes skip broadcast_shapes; otherwise e.g. [3, 1] with [4] gives [3, 4].
  array out = array::empty(a.shape() == b.shape() ? a.shape() : broadcast_shapes(a.shape(), b.shape()), complex64);
  detail::binary_kernel<float, complex64_t>(x, y, out, op);
  record(name, {&a, &b}, out);
  return out;
}

// Integer and bool inputs map to float32; the four floating types keep their own type.
Dtype real_type(Dtype t) { return is_floating_point(t) ? t : float32; }

}  // namespace

array real(const array& a, StreamOrDevice) {
  check_valid(a, "real");
  // A real value is its own real part, cast by real_type, e.g. int32 [1, 2] gives float32 [1, 2].
  if (!is_complex(a.dtype())) return astype(a, real_type(a.dtype()));
  return complex_to_real("real", a, [](complex64_t z) { return z.real(); });
}

array imag(const array& a, StreamOrDevice) {
  check_valid(a, "imag");
  // A real input has no imaginary part, so the result is zeros of its shape.
  if (!is_complex(a.dtype())) return zeros(a.shape(), real_type(a.dtype()));
  return complex_to_real("imag", a, [](complex64_t z) { return z.imag(); });
}

array conjugate(const array& a, StreamOrDevice) {
  check_valid(a, "conjugate");
  // Conjugating a real value changes nothing, so the same array comes back with its own dtype.
  if (!is_complex(a.dtype())) return a;
  return complex_to_complex("conjugate", a, [](complex64_t z) { return std::conj(z); });
}

array angle(const array& a, StreamOrDevice) {
  check_valid(a, "angle");
  // atan2(0, x) gives 0 for positive or zero x and pi for negative x, e.g. -2 gives pi.
  if (!is_complex(a.dtype())) return arctan2(zeros_like(a), astype(a, real_type(a.dtype())));
  return complex_to_real("angle", a, [](complex64_t z) { return std::atan2(z.imag(), z.real()); });
}

array exp_complex(const array& a, StreamOrDevice) {
  check_valid(a, "exp_complex");
  return complex_to_complex("exp_complex", a, [](complex64_t z) {
    // A real input was cast to complex64 with zero imaginary part, so this yields e^x with no
    // imaginary part.
    float m = std::exp(z.real());
    return complex64_t(m * std::cos(z.imag()), m * std::sin(z.imag()));
  });
}

array make_complex(const array& re, const array& im, StreamOrDevice) {
  check_valid(re, "make_complex");
  check_valid(im, "make_complex");
  return reals_to_complex("make_complex", re, im, [](float x, float y) { return complex64_t(x, y); });
}

array polar(const array& magnitude, const array& phase, StreamOrDevice) {
  check_valid(magnitude, "polar");
  check_valid(phase, "polar");
  return reals_to_complex("polar", magnitude, phase,
                          [](float m, float p) { return complex64_t(m * std::cos(p), m * std::sin(p)); });
}

}  // namespace mx
