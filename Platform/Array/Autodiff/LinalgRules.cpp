// Gradients of the matrix products.

#include <bit>

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

using Grads = std::vector<array>;
using Cts = std::vector<array>;
using Needed = std::vector<bool>;

// Cotangents of a @ b (1-d operands act as a row / column vector).
void matmul_grads(const array& a, const array& b, const array& g_in, bool need_a, bool need_b, array& ga,
                  array& gb) {
  array a2 = a.ndim() == 1 ? reshape(a, {1, a.shape()[0]}) : a;
  array b2 = b.ndim() == 1 ? reshape(b, {b.shape()[0], 1}) : b;
  array g = g_in;
  if (a.ndim() == 1) g = expand_dims(g, g.ndim() - (b.ndim() == 1 ? 0 : 1));
  if (b.ndim() == 1) g = expand_dims(g, -1);
  if (need_a) ga = reshape(unbroadcast(matmul(g, swapaxes(b2, -1, -2)), a2.shape()), a.shape());
  if (need_b) gb = reshape(unbroadcast(matmul(swapaxes(a2, -1, -2), g), b2.shape()), b.shape());
}

Grads matmul_rule(const Node& n, const Cts& cts, const Needed& need) {
  Grads out(2);
  matmul_grads(n.inputs[0], n.inputs[1], cts[0], need[0], need[1], out[0], out[1]);
  return out;
}

// alpha * (a @ b) + beta * c
Grads addmm_rule(const Node& n, const Cts& cts, const Needed& need) {
  float alpha = std::bit_cast<float>(static_cast<int32_t>(n.params[0]));
  float beta = std::bit_cast<float>(static_cast<int32_t>(n.params[1]));
  const array& g = cts[0];
  Grads out(3);
  if (need[0]) out[0] = unbroadcast(multiply(g, array(beta, g.dtype())), n.inputs[0].shape());
  if (need[1] || need[2]) {
    matmul_grads(n.inputs[1], n.inputs[2], multiply(g, array(alpha, g.dtype())), need[1], need[2], out[1], out[2]);
  }
  return out;
}

}  // namespace

void add_linalg_rules(RuleTable& t) {
  t.emplace("matmul", matmul_rule);
  t.emplace("addmm", addmm_rule);
}

}  // namespace mx::autodiff
