// Gradients through complex values. A complex cotangent holds dL/dRe + i dL/dIm
// of the real loss, so a complex-linear map's product is its conjugate
// transpose (x * b pulls back g * conj(b)); a real input takes the real part.

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/complex.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

using Grads = std::vector<array>;
using Cts = std::vector<array>;
using Needed = std::vector<bool>;

// Undoes the zero padding or truncation of the input to `n` along axis.
array fit_axis(const array& g, int axis, int length) {
  int n = g.shape(axis);
  if (n == length) return g;
  if (n > length) {
    Shape start(g.ndim(), 0), stop(g.shape().begin(), g.shape().end());
    stop[axis] = length;
    return slice(g, start, stop);
  }
  return pad(g, std::vector<int>{axis}, Shape{0}, Shape{length - n});
}

// A length-n vector along `axis` of an nd array, for broadcasting.
array along(const array& v, int axis, int nd) {
  Shape s(nd, 1);
  s[axis] = static_cast<ShapeElem>(v.size());
  return reshape(v, s);
}

// params: n, axis.
Grads fft_rule(const Node& node, const Cts& cts, const Needed&) {
  int n = static_cast<int>(node.params[0]), ax = static_cast<int>(node.params[1]);
  array g = multiply(fft::ifft(cts[0], n, ax), array(static_cast<float>(n)));
  return {fit_axis(g, ax, node.inputs[0].shape(ax))};
}

Grads ifft_rule(const Node& node, const Cts& cts, const Needed&) {
  int n = static_cast<int>(node.params[0]), ax = static_cast<int>(node.params[1]);
  array g = divide(fft::fft(cts[0], n, ax), array(static_cast<float>(n)));
  return {fit_axis(g, ax, node.inputs[0].shape(ax))};
}

// The n/2 + 1 bins are the first of the full transform: the rest get zero.
Grads rfft_rule(const Node& node, const Cts& cts, const Needed&) {
  int n = static_cast<int>(node.params[0]), ax = static_cast<int>(node.params[1]);
  array full_bins = fit_axis(cts[0], ax, n);
  array g = real(multiply(fft::ifft(full_bins, n, ax), array(static_cast<float>(n))));
  return {fit_axis(g, ax, node.inputs[0].shape(ax))};
}

// y_t = (1/n) sum_k c_k Re(X_k e^{2 pi i k t / n}) with c_k = 2 except at the DC
// and (even n) Nyquist bins, whose imaginary parts are ignored: dX = c_k / n * rfft(g).
Grads irfft_rule(const Node& node, const Cts& cts, const Needed&) {
  int n = static_cast<int>(node.params[0]), ax = static_cast<int>(node.params[1]);
  int bins = n / 2 + 1;
  std::vector<float> weight(static_cast<size_t>(bins), 2.0f / static_cast<float>(n));
  weight[0] = 1.0f / static_cast<float>(n);
  if (n % 2 == 0) weight.back() = 1.0f / static_cast<float>(n);
  array w(weight.data(), {bins}, float32);
  array g = multiply(fft::rfft(cts[0], n, ax), along(w, ax, cts[0].ndim()));
  return {fit_axis(g, ax, node.inputs[0].shape(ax))};
}

Grads real_rule(const Node&, const Cts& cts, const Needed&) { return {astype(cts[0], complex64)}; }

Grads imag_rule(const Node&, const Cts& cts, const Needed&) {
  return {make_complex(zeros_like(cts[0]), cts[0])};
}

Grads make_complex_rule(const Node& node, const Cts& cts, const Needed& need) {
  Grads out(2);
  if (need[0]) out[0] = unbroadcast(real(cts[0]), node.inputs[0].shape());
  if (need[1]) out[1] = unbroadcast(imag(cts[0]), node.inputs[1].shape());
  return out;
}

Grads conjugate_rule(const Node&, const Cts& cts, const Needed&) { return {conjugate(cts[0])}; }

// e^z is holomorphic: g * conj(e^z).
Grads exp_complex_rule(const Node& node, const Cts& cts, const Needed&) {
  return {multiply(cts[0], conjugate(node.outputs[0]))};
}

// z = m e^{ip}: dz = e^{ip} dm + i z dp.
Grads polar_rule(const Node& node, const Cts& cts, const Needed& need) {
  const array& m = node.inputs[0];
  const array& p = node.inputs[1];
  const array& z = node.outputs[0];
  const array& g = cts[0];
  Grads out(2);
  if (need[0]) out[0] = unbroadcast(real(multiply(g, conjugate(polar(ones_like(p), p)))), m.shape());
  if (need[1]) out[1] = unbroadcast(imag(multiply(g, conjugate(z))), p.shape());
  return out;
}

// d angle = (x dy - y dx) / |z|^2 (0 at 0).
Grads angle_rule(const Node& node, const Cts& cts, const Needed&) {
  const array& z = node.inputs[0];
  array r2 = square(abs(z));
  array safe = where(equal(r2, array(0.0f)), array(1.0f), r2);
  array turn = make_complex(negative(imag(z)), real(z));
  return {multiply(turn, divide(cts[0], safe))};
}

}  // namespace

bool handles_complex(std::string_view op) {
  static const std::unordered_set<std::string_view> ops = {
      "fft",   "ifft",  "rfft",     "irfft",     "real",  "imag",         "make_complex", "conjugate",
      "abs",   "add",   "subtract", "negative",  "multiply", "sum",       "reshape",      "transpose",
      "slice", "broadcast_to", "concatenate", "copy", "astype", "divide", "exp_complex", "polar", "angle"};
  return ops.count(op) != 0;
}

void add_complex_rules(RuleTable& t) {
  t.emplace("fft", fft_rule);
  t.emplace("ifft", ifft_rule);
  t.emplace("rfft", rfft_rule);
  t.emplace("irfft", irfft_rule);
  t.emplace("real", real_rule);
  t.emplace("imag", imag_rule);
  t.emplace("make_complex", make_complex_rule);
  t.emplace("conjugate", conjugate_rule);
  t.emplace("exp_complex", exp_complex_rule);
  t.emplace("polar", polar_rule);
  t.emplace("angle", angle_rule);
}

}  // namespace mx::autodiff
