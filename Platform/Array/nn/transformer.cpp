/*
 * Builds multi-head attention from four Linear projections registered as child modules, and
 * supplies an additive causal mask. A call projects queries, keys and values and splits the last
 * axis into heads. The fused kernel then combines them with scale 1/sqrt(head width), and the
 * heads are merged before the output projection. Unspecified widths default to dims, except the
 * value input width, which follows the key input width.
 */
#include "Platform/Array/nn/transformer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/nn/Detail/fused.h"
#include "Platform/Array/ops.h"

namespace mx::nn {

MultiHeadAttention::MultiHeadAttention(int dims, int num_heads, std::optional<int> query_input_dims,
                                       std::optional<int> key_input_dims, std::optional<int> value_input_dims,
                                       std::optional<int> value_dims, std::optional<int> value_output_dims, bool bias)
    : num_heads_(num_heads) {
  if (num_heads <= 0 || dims % num_heads != 0)
    throw std::invalid_argument("[MultiHeadAttention] The dimensions " + std::to_string(dims) +
                                " must split evenly into " + std::to_string(num_heads) + " heads.");
  const int qin = query_input_dims.value_or(dims), kin = key_input_dims.value_or(dims);
  // value_input_dims falls back to the key width, not to dims, so keys and values of one width
  // need only key_input_dims.
  const int vin = value_input_dims.value_or(kin), vdims = value_dims.value_or(dims);
  const int vout = value_output_dims.value_or(dims);
  // Both the query/key width and the value width must split into heads: dims 512 with 8 heads
  // gives 64 per head.
  if (vdims % num_heads != 0)
    throw std::invalid_argument("[MultiHeadAttention] The value dimensions " + std::to_string(vdims) +
                                " must split evenly into " + std::to_string(num_heads) + " heads.");
  query_proj = std::make_shared<Linear>(qin, dims, bias);
  key_proj = std::make_shared<Linear>(kin, dims, bias);
  value_proj = std::make_shared<Linear>(vin, vdims, bias);
  out_proj = std::make_shared<Linear>(vdims, vout, bias);
  register_module("query_proj", query_proj);
  register_module("key_proj", key_proj);
  register_module("value_proj", value_proj);
  register_module("out_proj", out_proj);
}

array MultiHeadAttention::operator()(const array& queries, const array& keys, const array& values,
                                     const std::optional<array>& mask) {
  if (queries.ndim() != 3 || keys.ndim() != 3 || values.ndim() != 3)
    throw std::invalid_argument("[MultiHeadAttention] Queries, keys and values must be [batch, length, dims].");
  const array q = (*query_proj)(queries), k = (*key_proj)(keys), v = (*value_proj)(values);
  // L is the query length and S the key length; values share S with keys in the attention product.
  const int B = q.shape(0), L = q.shape(1), S = k.shape(1), H = num_heads_;
  // [B, T, H * d] -> [B, H, T, d]
  auto heads = [&](const array& x, int T) { return transpose(reshape(x, {B, T, H, -1}), {0, 2, 1, 3}); };
  const array qh = heads(q, L), kh = heads(k, S), vh = heads(v, S);
  // Uses the query/key head width: dims 512 with 8 heads gives 1/8.
  const float scale = 1.0f / std::sqrt(float(qh.shape(-1)));
  const array o = detail::scaled_dot_product_attention(qh, kh, vh, scale, mask);
  // Transposing back to [B, L, H, d] before reshaping keeps each position's heads adjacent, so the
  // last axis is H*d in head order.
  return (*out_proj)(reshape(transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

array MultiHeadAttention::create_additive_causal_mask(int N, Dtype dtype) {
  const array idx = arange(0, N, int32);
  // above[i][j] is true when i < j, that is, key j lies after query i; for N = 3, row 0 masks
  // columns 1 and 2 and row 2 masks none.
  const array above = less(reshape(idx, {N, 1}), reshape(idx, {1, N}));
  return where(above, array(finfo(dtype).min, dtype), array(0, dtype));
}

}  // namespace mx::nn
