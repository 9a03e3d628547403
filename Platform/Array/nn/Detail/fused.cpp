#include "Platform/Array/nn/Detail/fused.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/ops.h"

namespace mx::nn::detail {

namespace {

// x: [..., T, D]; theta: broadcastable to [..., T, dims/2], float32.
array rotate(const array& x, int dims, bool traditional, const array& theta) {
  const int D = x.shape(-1);
  if (dims <= 0 || dims % 2 != 0 || dims > D)
    throw std::invalid_argument("[rope] The rotated dimensions " + std::to_string(dims) +
                                " must be even, positive and at most the feature size " + std::to_string(D) + ".");
  const int half = dims / 2;
  const array c = cos(theta), s = sin(theta);
  const array xf = astype(x, float32);
  const int nd = x.ndim();
  Shape start(nd, 0), stop = x.shape();
  array out;
  if (traditional) {
    Shape pair_shape = x.shape();
    pair_shape.back() = half;
    pair_shape.push_back(2);
    stop.back() = dims;
    array rotated = reshape(slice(xf, start, stop), pair_shape);
    Shape a0(nd + 1, 0), a1 = pair_shape;
    a1.back() = 1;
    array x1 = squeeze(slice(rotated, a0, a1), -1);
    a0.back() = 1;
    a1.back() = 2;
    array x2 = squeeze(slice(rotated, a0, a1), -1);
    array o = stack({x1 * c - x2 * s, x1 * s + x2 * c}, -1);
    Shape flat = x.shape();
    flat.back() = dims;
    out = reshape(o, flat);
  } else {
    stop.back() = half;
    array x1 = slice(xf, start, stop);
    start.back() = half;
    stop.back() = dims;
    array x2 = slice(xf, start, stop);
    out = concatenate({x1 * c - x2 * s, x1 * s + x2 * c}, -1);
  }
  if (dims < D) {
    Shape rs(nd, 0), re = x.shape();
    rs.back() = dims;
    out = concatenate({out, slice(xf, rs, re)}, -1);
  }
  return astype(out, x.dtype());
}

array inverse_frequencies(int dims, float base) {
  // base^(-2i/dims) for i < dims/2
  return exp(arange(0, dims / 2, float32) * array(-2.0f * std::log(base) / float(dims)));
}

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps) {
  const array xf = astype(x, float32);
  array out = xf * rsqrt(mean(square(xf), -1, true) + array(eps));
  if (weight) out = out * astype(*weight, float32);
  return astype(out, weight ? promote_types(x.dtype(), weight->dtype()) : x.dtype());
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps) {
  const array xf = astype(x, float32);
  const array mu = mean(xf, -1, true);
  const array centred = xf - mu;
  array out = centred * rsqrt(mean(square(centred), -1, true) + array(eps));
  if (weight) out = out * astype(*weight, float32);
  if (bias) out = out + astype(*bias, float32);
  return astype(out, x.dtype());
}

array rope(const array& x, int dims, bool traditional, float base, float scale, int offset) {
  if (x.ndim() < 2) throw std::invalid_argument("[rope] The input needs at least 2 dimensions.");
  const int T = x.shape(-2);
  const array positions = (arange(0, T, float32) + array(float(offset))) * array(scale);
  const array theta = matmul(reshape(positions, {T, 1}), reshape(inverse_frequencies(dims, base), {1, dims / 2}));
  return rotate(x, dims, traditional, theta);
}

array rope(const array& x, int dims, bool traditional, float base, float scale, const array& offset) {
  if (x.ndim() < 3) throw std::invalid_argument("[rope] The input needs at least 3 dimensions with array offsets.");
  if (offset.size() == 1) return rope(x, dims, traditional, base, scale, offset.item<int>());
  const int B = x.shape(0), T = x.shape(-2);
  if (offset.ndim() != 1 || offset.shape(0) != B)
    throw std::invalid_argument("[rope] The offsets of shape " + mx::detail::shape_string(offset.shape()) +
                                " must hold one value per batch row (" + std::to_string(B) + ").");
  const array positions =
      (reshape(astype(offset, float32), {B, 1}) + reshape(arange(0, T, float32), {1, T})) * array(scale);
  array theta = expand_dims(positions, -1) * reshape(inverse_frequencies(dims, base), {1, 1, dims / 2});
  Shape shape{B};
  for (int i = 0; i < x.ndim() - 3; ++i) shape.push_back(1);
  shape.push_back(T);
  shape.push_back(dims / 2);
  return rotate(x, dims, traditional, reshape(theta, shape));
}

array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const std::optional<array>& mask, bool causal) {
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    throw std::invalid_argument("[scaled_dot_product_attention] Queries, keys and values must be 4-d.");
  const int Hq = q.shape(1), Hkv = k.shape(1);
  if (Hkv == 0 || Hq % Hkv != 0)
    throw std::invalid_argument("[scaled_dot_product_attention] " + std::to_string(Hq) +
                                " query heads are not a multiple of " + std::to_string(Hkv) + " key heads.");
  array keys = k, values = v;
  if (Hq != Hkv) {
    keys = repeat(k, Hq / Hkv, 1);
    values = repeat(v, Hq / Hkv, 1);
  }
  const Dtype out_type = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  array scores = matmul(astype(q, float32) * array(scale), swapaxes(astype(keys, float32), -1, -2));
  const int L = q.shape(2), S = k.shape(2);
  if (causal) {
    const array rows = reshape(arange(0, L, int32), {L, 1}) + array(S - L);
    const array cols = reshape(arange(0, S, int32), {1, S});
    scores = where(greater_equal(rows, cols), scores, array(-std::numeric_limits<float>::infinity()));
  }
  if (mask) {
    if (mask->dtype() == bool_) scores = where(*mask, scores, array(-std::numeric_limits<float>::infinity()));
    else scores = scores + astype(*mask, float32);
  }
  const array weights = softmax(scores, -1);
  return astype(matmul(weights, astype(values, float32)), out_type);
}

}  // namespace mx::nn::detail
