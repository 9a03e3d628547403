// Gradients of the matrix products.

#include <bit>

#include "Platform/Array/Autodiff/Tape.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/linalg.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"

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

size_t matrices(const array& x) {
  size_t n = 1;
  for (int i = 0; i + 2 < x.ndim(); ++i) n *= static_cast<size_t>(x.shape(i));
  return n;
}

// out[i] = a[lhs[i]] @ b[rhs[i]] (inputs a, b, lhs, rhs; lhs/rhs int64 with the
// batch shape). a's cotangent: g[i] @ b[rhs[i]]^T added at lhs[i]; b's: per
// right matrix e, the rows routed to it, a[lhs]^T @ g.
Grads gather_mm_rule(const Node& n, const Cts& cts, const Needed& need) {
  const array& a = n.inputs[0];
  const array& b = n.inputs[1];
  const array lhs = flatten(n.inputs[2]);
  const array rhs = flatten(n.inputs[3]);
  const int M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  const int count = static_cast<int>(lhs.size());
  const int a_count = static_cast<int>(matrices(a)), b_count = static_cast<int>(matrices(b));
  array g = reshape(cts[0], {count, M, N});
  Grads out(4);
  if (need[0]) {
    array rows = gather_mm(g, swapaxes(b, -1, -2), std::nullopt, rhs);  // [count, M, K]
    array ga = scatter_add(zeros({a_count, M, K}, g.dtype()), lhs, reshape(rows, {count, 1, M, K}), 0);
    out[0] = reshape(ga, a.shape());
  }
  if (need[1]) {
    array a_rows = take(reshape(a, {a_count, M, K}), lhs, 0);  // [count, M, K]
    std::vector<std::vector<int32_t>> routed(static_cast<size_t>(b_count));
    const int64_t* r = contiguous(rhs).data<int64_t>();
    for (int i = 0; i < count; ++i) routed[static_cast<size_t>(r[i])].push_back(i);
    std::vector<array> per_matrix;
    per_matrix.reserve(routed.size());
    for (auto& rows : routed) {
      if (rows.empty()) {
        per_matrix.push_back(zeros({K, N}, g.dtype()));
        continue;
      }
      array sel(rows.data(), {static_cast<int>(rows.size())}, int32);
      int c = static_cast<int>(rows.size()) * M;
      array x = reshape(take(a_rows, sel, 0), {c, K});
      array gs = reshape(take(g, sel, 0), {c, N});
      per_matrix.push_back(matmul(transpose(x), gs));
    }
    out[1] = reshape(stack(per_matrix, 0), b.shape());
  }
  return out;
}

// The scaled transform is symmetric: its own transpose.
Grads hadamard_rule(const Node& n, const Cts& cts, const Needed&) {
  double scale = std::bit_cast<double>(n.params[0]);
  return {hadamard_transform(cts[0], static_cast<float>(scale))};
}

// Affine: value = scale * q + bias per group (inputs w, scales, biases;
// params mode, group size, bits, global scale).
Grads dequantize_rule(const Node& n, const Cts& cts, const Needed& need) {
  auto mode = static_cast<QuantizationMode>(n.params[0]);
  if (mode != QuantizationMode::affine || n.params[3] != 0) {
    throw GradientError(std::string("[vjp] No gradient for dequantize in ") + std::string(to_string(mode)) +
                        " mode (only affine scales and biases have one).");
  }
  const int group = static_cast<int>(n.params[1]), bits = static_cast<int>(n.params[2]);
  const array& g = cts[0];
  const array& scales = n.inputs[1];
  Shape grouped(g.shape().begin(), g.shape().end() - 1);
  grouped.push_back(scales.shape(-1));
  grouped.push_back(group);
  Grads out(n.inputs.size());
  if (need[1]) {
    array q = dequantize(n.inputs[0], ones_like(scales), zeros_like(scales), group, bits, mode, std::nullopt,
                         g.dtype());
    out[1] = sum(reshape(multiply(g, q), grouped), -1);
  }
  if (n.inputs.size() > 2 && need[2]) out[2] = sum(reshape(g, grouped), -1);
  return out;
}

// x[..., r0:r1, c0:c1]
array block(const array& x, int r0, int r1, int c0, int c1) {
  int nd = x.ndim();
  Shape start(nd, 0), stop(x.shape().begin(), x.shape().end());
  start[nd - 2] = r0;
  stop[nd - 2] = r1;
  start[nd - 1] = c0;
  stop[nd - 1] = c1;
  return slice(x, start, stop);
}

// a = Q R (M >= N, R invertible). With S = R gR^T - gQ^T Q and
// copyltu(S) = tril(S) + tril(S, -1)^T: gA = (gQ + Q copyltu(S)) R^-T. The
// product is linear in the two cotangents, so each factor's node adds its
// share (param: 0 for Q, 1 for R).
Grads qr_rule(const Node& n, const Cts& cts, const Needed&) {
  const array& a = n.inputs[0];
  const int M = a.shape(-2), N = a.shape(-1);
  if (M < N) throw GradientError("[vjp] The gradient of qr needs at least as many rows as columns.");
  auto [q, r] = linalg::qr(a);
  const bool of_q = n.params[0] == 0;
  const array& g = cts[0];
  array s = of_q ? negative(matmul(swapaxes(g, -1, -2), q)) : matmul(r, swapaxes(g, -1, -2));
  array b = matmul(q, add(tril(s), swapaxes(tril(s, -1), -1, -2)));
  if (of_q) b = add(g, b);
  // X R^T = B with R upper triangular: X[:, j] = (B[:, j] - X[:, j+1:] R[j, j+1:]^T) / R[j, j].
  std::vector<array> columns(static_cast<size_t>(N));
  for (int j = N - 1; j >= 0; --j) {
    array col = block(b, 0, M, j, j + 1);
    if (j + 1 < N) {
      std::vector<array> right(columns.begin() + j + 1, columns.end());
      col = subtract(col, matmul(concatenate(right, -1), swapaxes(block(r, j, j + 1, j + 1, N), -1, -2)));
    }
    columns[static_cast<size_t>(j)] = divide(col, block(r, j, j + 1, j, j + 1));
  }
  return {concatenate(columns, -1)};
}

}  // namespace

void add_linalg_rules(RuleTable& t) {
  t.emplace("qr", qr_rule);
  t.emplace("hadamard_transform", hadamard_rule);
  t.emplace("dequantize", dequantize_rule);
  t.emplace("gather_mm", gather_mm_rule);
  t.emplace("matmul", matmul_rule);
  t.emplace("addmm", addmm_rule);
}

}  // namespace mx::autodiff
