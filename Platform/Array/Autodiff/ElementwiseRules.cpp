// Gradients of the element-wise ops: unary maps, binary arithmetic (with the
// broadcast summed away), where and the type conversion.

#include <cmath>

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/complex.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

using Grads = std::vector<array>;
using Cts = std::vector<array>;
using Needed = std::vector<bool>;

// A scalar constant in x's type.
array c(double v, const array& like) { return array(v, like.dtype()); }

// Each use defines NAME_rule, which returns one gradient built from the given expression; the
// expression may use the input x, the output y and the cotangent g. The (void) casts keep the
// unused ones from warning, and no unbroadcast is applied.
#define MX_UNARY_RULE(NAME, ...)                                       \
  Grads NAME##_rule(const Node& n, const Cts& cts, const Needed&) {    \
    const array& x = n.inputs[0];                                      \
    const array& y = n.outputs[0];                                     \
    const array& g = cts[0];                                           \
    (void)x;                                                           \
    (void)y;                                                           \
    (void)g;                                                           \
    return {__VA_ARGS__};                                                   \
  }

// Most rules below multiply g by the derivative, written through y where that reuses the forward
// result: exp gives g * y and tanh gives g * (1 - y^2). Each constant is built with c(v, y), so it
// has the output's dtype.
MX_UNARY_RULE(negative, negative(g))
// Complex x: g * x / |x| (0 at 0).
MX_UNARY_RULE(abs, is_complex(x.dtype())
                       ? multiply(g, divide(x, where(equal(y, c(0, y)), c(1, y), y)))
                       : multiply(g, sign(x)))
MX_UNARY_RULE(square, multiply(g, multiply(c(2, y), x)))
MX_UNARY_RULE(reciprocal, negative(multiply(g, square(y))))
MX_UNARY_RULE(exp, multiply(g, y))
MX_UNARY_RULE(expm1, multiply(g, add(y, c(1, y))))
MX_UNARY_RULE(log, divide(g, x))
MX_UNARY_RULE(log2, divide(g, multiply(x, c(std::log(2.0), y))))
MX_UNARY_RULE(log10, divide(g, multiply(x, c(std::log(10.0), y))))
MX_UNARY_RULE(log1p, divide(g, add(x, c(1, y))))
MX_UNARY_RULE(sin, multiply(g, cos(x)))
MX_UNARY_RULE(cos, negative(multiply(g, sin(x))))
MX_UNARY_RULE(tan, multiply(g, add(c(1, y), square(y))))
MX_UNARY_RULE(arcsin, multiply(g, rsqrt(subtract(c(1, y), square(x)))))
MX_UNARY_RULE(arccos, negative(multiply(g, rsqrt(subtract(c(1, y), square(x))))))
MX_UNARY_RULE(arctan, divide(g, add(c(1, y), square(x))))
MX_UNARY_RULE(sinh, multiply(g, cosh(x)))
MX_UNARY_RULE(cosh, multiply(g, sinh(x)))
MX_UNARY_RULE(tanh, multiply(g, subtract(c(1, y), square(y))))
MX_UNARY_RULE(arcsinh, multiply(g, rsqrt(add(square(x), c(1, y)))))
MX_UNARY_RULE(arccosh, multiply(g, rsqrt(subtract(square(x), c(1, y)))))
MX_UNARY_RULE(arctanh, divide(g, subtract(c(1, y), square(x))))
MX_UNARY_RULE(sigmoid, multiply(g, multiply(y, subtract(c(1, y), y))))
MX_UNARY_RULE(erf, multiply(g, multiply(c(2 / std::sqrt(M_PI), y), exp(negative(square(x))))))
MX_UNARY_RULE(erfinv, multiply(g, multiply(c(std::sqrt(M_PI) / 2, y), exp(square(y)))))
MX_UNARY_RULE(sqrt, divide(multiply(g, c(0.5, y)), y))
MX_UNARY_RULE(rsqrt, multiply(g, divide(multiply(c(-0.5, y), y), x)))
MX_UNARY_RULE(degrees, multiply(g, c(180.0 / M_PI, y)))
MX_UNARY_RULE(radians, multiply(g, c(M_PI / 180.0, y)))
MX_UNARY_RULE(zero_gradient, zeros_like(x))
MX_UNARY_RULE(identity, g)
MX_UNARY_RULE(astype, astype(is_complex(g.dtype()) && !is_complex(x.dtype()) ? real(g) : g, x.dtype()))
MX_UNARY_RULE(relu, where(greater(x, c(0, y)), g, c(0, y)))
// For x < 0 the slope is y / x.
MX_UNARY_RULE(leaky_relu,
              where(greater(x, c(0, y)), g, multiply(g, where(less(x, c(0, y)), divide(y, x), c(0, y)))))
MX_UNARY_RULE(silu, [&] {
  // silu(x) = x * s with s = sigmoid(x), so the slope s + x s (1 - s) is factored as s (1 + x (1 -
  // s)). At x = 0 this is 0.5 * 1 = 0.5.
  array s = sigmoid(x);
  return multiply(g, multiply(s, add(c(1, y), multiply(x, subtract(c(1, y), s)))));
}())
MX_UNARY_RULE(gelu, multiply(g, add(multiply(c(0.5, y), add(c(1, y), erf(multiply(x, c(M_SQRT1_2, y))))),
                                    multiply(x, multiply(c(1 / std::sqrt(2 * M_PI), y),
                                                         exp(multiply(square(x), c(-0.5, y))))))))
MX_UNARY_RULE(gelu_approx, [&] {
  // k and a are the constants of the tanh form 0.5 x (1 + tanh(k (x + a x^3))), which t recomputes
  // below.
  const double k = 0.7978845608028654, a = 0.044715;
  array x2 = square(x);
  array t = tanh(multiply(c(k, y), add(x, multiply(c(a, y), multiply(x2, x)))));
  // By the chain rule, d t / d x = (1 - t^2) * k (1 + 3 a x^2), where 1 + 3 a x^2 is the
  // derivative of x + a x^3.
  array dt = multiply(subtract(c(1, y), square(t)), multiply(c(k, y), add(c(1, y), multiply(c(3 * a, y), x2))));
  // The product rule on 0.5 x (1 + t) gives 0.5 (1 + t) + 0.5 x dt. At x = 0, t = 0 and the slope
  // is 0.5.
  return multiply(g, add(multiply(c(0.5, y), add(c(1, y), t)), multiply(c(0.5, y), multiply(x, dt))));
}())
MX_UNARY_RULE(softplus, multiply(g, sigmoid(x)))
MX_UNARY_RULE(mish, [&] {
  // mish(x) = x tanh(softplus(x)) and softplus' = sigmoid, so the slope is t + x (1 - t^2)
  // sigmoid(x). At x = 0, t = tanh(log 2) = 0.6 and the slope is 0.6.
  array t = tanh(softplus(x));
  return multiply(g, add(t, multiply(x, multiply(subtract(c(1, y), square(t)), sigmoid(x)))));
}())
#undef MX_UNARY_RULE

#define MX_BINARY_RULE(NAME, GA, GB)                                           \
  Grads NAME##_rule(const Node& n, const Cts& cts, const Needed& need) {       \
    const array& a = n.inputs[0];                                              \
    const array& b = n.inputs[1];                                              \
    const array& y = n.outputs[0];                                             \
    const array& g = cts[0];                                                   \
    (void)y;                                                                   \
    Grads out(2);                                                              \
    if (need[0]) out[0] = unbroadcast(GA, a.shape());                          \
    if (need[1]) out[1] = unbroadcast(GB, b.shape());                          \
    return out;                                                                \
  }

MX_BINARY_RULE(add, g, g)
MX_BINARY_RULE(subtract, g, negative(g))
MX_BINARY_RULE(multiply, multiply(g, conjugate(b)), multiply(g, conjugate(a)))
MX_BINARY_RULE(divide, divide(g, conjugate(b)), negative(divide(multiply(g, conjugate(y)), conjugate(b))))
MX_BINARY_RULE(maximum, where(greater_equal(a, b), g, c(0, y)), where(less(a, b), g, c(0, y)))
MX_BINARY_RULE(minimum, where(less_equal(a, b), g, c(0, y)), where(greater(a, b), g, c(0, y)))
MX_BINARY_RULE(power, multiply(g, multiply(b, power(a, subtract(b, c(1, y))))),
               multiply(g, where(greater(a, c(0, y)), multiply(y, log(a)), c(0, y))))
MX_BINARY_RULE(logaddexp, multiply(g, sigmoid(subtract(a, b))), multiply(g, sigmoid(subtract(b, a))))
MX_BINARY_RULE(arctan2, multiply(g, divide(b, add(square(a), square(b)))),
               negative(multiply(g, divide(a, add(square(a), square(b))))))
// remainder(a, b) = a - floor(a / b) * b away from the jumps.
MX_BINARY_RULE(remainder, g, negative(multiply(g, floor(divide(a, b)))))
#undef MX_BINARY_RULE

Grads where_rule(const Node& n, const Cts& cts, const Needed& need) {
  const array& cond = n.inputs[0];
  const array& g = cts[0];
  array zero = c(0, g);
  // The three slots match the three inputs. The condition's slot stays a default array, since the
  // condition gets no gradient.
  Grads out(3);
  // g flows to the branch that cond picked and zero flows to the other. unbroadcast then sums over
  // broadcast dimensions, so a scalar x receives the sum of g wherever cond is true.
  if (need[1]) out[1] = unbroadcast(where(cond, g, zero), n.inputs[1].shape());
  if (need[2]) out[2] = unbroadcast(where(cond, zero, g), n.inputs[2].shape());
  return out;
}

}  // namespace

void add_elementwise_rules(RuleTable& t) {
// MX_RULE stringizes NAME for the key and pairs it with NAME_rule, so every listed name needs a
// rule of exactly that name defined above.
#define MX_RULE(NAME) t.emplace(#NAME, NAME##_rule);
  MX_RULE(negative) MX_RULE(abs) MX_RULE(square) MX_RULE(reciprocal) MX_RULE(exp) MX_RULE(expm1) MX_RULE(log)
  MX_RULE(log2) MX_RULE(log10) MX_RULE(log1p) MX_RULE(sin) MX_RULE(cos) MX_RULE(tan) MX_RULE(arcsin)
  MX_RULE(arccos) MX_RULE(arctan) MX_RULE(sinh) MX_RULE(cosh) MX_RULE(tanh) MX_RULE(arcsinh) MX_RULE(arccosh)
  MX_RULE(arctanh) MX_RULE(sigmoid) MX_RULE(erf) MX_RULE(erfinv) MX_RULE(sqrt) MX_RULE(rsqrt) MX_RULE(degrees)
  MX_RULE(radians) MX_RULE(astype) MX_RULE(relu) MX_RULE(leaky_relu) MX_RULE(silu) MX_RULE(gelu)
  MX_RULE(gelu_approx) MX_RULE(softplus) MX_RULE(mish) MX_RULE(add) MX_RULE(subtract) MX_RULE(multiply)
  MX_RULE(divide) MX_RULE(maximum) MX_RULE(minimum) MX_RULE(power) MX_RULE(logaddexp) MX_RULE(arctan2)
  MX_RULE(remainder) MX_RULE(where)
#undef MX_RULE
  for (const char* op : {"sign", "floor", "ceil", "round", "floor_divide"}) t.emplace(op, zero_gradient_rule);
  // Like the step functions just above, which get zeros_like(x), copy reuses a unary rule:
  // identity_rule passes g through unchanged.
  t.emplace("copy", identity_rule);
}

}  // namespace mx::autodiff
