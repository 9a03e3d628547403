// Fused ops: argument checks, buffer layout, and the composed-op path for
// element types the fused kernels do not read (float64).

#include "Platform/Array/fast.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/FastOps.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx::fast {

namespace {

using cpu::FastType;
using detail::shape_string;

std::string type_name(Dtype t) { return std::string(dtype_to_string(t)); }

// The message names the argument, e.g. "[rope] Received an empty array handle for the offset."
void check_valid(const array& a, const char* op, const char* what) {
  if (!a.valid()) throw std::invalid_argument(std::string("[") + op + "] Received an empty array handle for " + what + ".");
}

// Floating means float16, bfloat16, float32 or float64; complex and integer inputs are rejected.
void check_floating(const array& a, const char* op, const char* what) {
  check_valid(a, op, what);
  if (!is_floating_point(a.dtype())) {
    throw std::invalid_argument(std::string("[") + op + "] " + what + " must be floating point, got " +
                                type_name(a.dtype()) + ".");
  }
}

// Only these three types have fused kernels; float64 and any other type give nullopt, which sends
// callers to the composed path.
std::optional<FastType> fast_type(Dtype t) {
  if (t == float32) return FastType::float32;
  if (t == float16) return FastType::float16;
  if (t == bfloat16) return FastType::bfloat16;
  return std::nullopt;
}

// a with its last axis contiguous (a itself when it already is).
array last_axis_contiguous(const array& a) {
  // Scalars, a last axis of length 0 or 1, or unit stride already qualify, so no copy is made;
  // callers hand the other axes' strides to the kernels.
  if (a.ndim() == 0 || a.shape(-1) <= 1 || a.strides(-1) == 1) return a;
  return contiguous(a);
}

// An absent parameter passes; a present one must be a 1-D floating array as long as x's last axis,
// e.g. x [2, 5, 8] needs [8].
void check_norm_param(const std::optional<array>& p, const array& x, const char* op, const char* what) {
  if (!p) return;
  check_floating(*p, op, what);
  if (p->ndim() != 1 || p->shape(0) != x.shape(-1)) {
    throw std::invalid_argument(std::string("[") + op + "] " + what + " must have shape [" +
                                std::to_string(x.shape(-1)) + "] to match the input " + shape_string(x.shape()) +
                                ", got " + shape_string(p->shape()) + ".");
  }
}

// The kernels read parameters as contiguous float32 whatever the caller's type.
std::optional<array> as_float32(const std::optional<array>& p) {
  if (!p) return std::nullopt;
  return contiguous(astype(*p, float32));
}

}  // namespace

// ---- normalisation

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s) {
  check_floating(x, "rms_norm", "The input");
  if (x.ndim() == 0) throw std::invalid_argument("[rms_norm] The input must have at least one dimension.");
  check_norm_param(weight, x, "rms_norm", "The weight");
  // The weight takes part in promotion, e.g. a float16 input with a float32 weight gives float32
  // output.
  const Dtype out_type = weight ? promote_types(x.dtype(), weight->dtype()) : x.dtype();
  const auto xt = fast_type(x.dtype()), ot = fast_type(out_type);
  // Under a gradient transform the composed form runs, so its steps are traced.
  if (!xt || !ot || recording()) {
    // Computes in the output type: x / sqrt(mean(x^2) + eps) over the last axis, then scaled by
    // the weight when given.
    array xf = astype(x, out_type, s);
    array y = multiply(xf, rsqrt(add(mean(square(xf, s), -1, true, s), array(eps, out_type), s), s), s);
    return weight ? multiply(y, *weight, s) : y;
  }
  // The kernel walks rows of n consecutive elements, so the input is made dense first.
  array xc = contiguous(x);
  array out = array::empty(x.shape(), out_type);
  // An empty last axis gives rows = 0 instead of dividing by zero, so x [4, 0] and x [0, 8] both
  // return the empty output without a kernel call.
  const size_t n = x.shape(-1), rows = n ? x.size() / n : 0;
  if (rows == 0) return out;
  auto w = as_float32(weight);
  // Input and output go as raw bytes with their kernel types; the weight goes as float32, or null
  // when absent.
  cpu::rmsNormRows(xc.data<char>(), *xt, w ? w->data<float>() : nullptr, rows, n, eps, out.data<char>(), *ot);
  return out;
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s) {
  check_floating(x, "layer_norm", "The input");
  if (x.ndim() == 0) throw std::invalid_argument("[layer_norm] The input must have at least one dimension.");
  check_norm_param(weight, x, "layer_norm", "The weight");
  check_norm_param(bias, x, "layer_norm", "The bias");
  Dtype out_type = x.dtype();
  if (weight) out_type = promote_types(out_type, weight->dtype());
  // Both weight and bias take part in promotion, e.g. a bfloat16 input with a float32 bias gives
  // float32.
  if (bias) out_type = promote_types(out_type, bias->dtype());
  const auto xt = fast_type(x.dtype()), ot = fast_type(out_type);
  // Under a gradient transform the composed form runs, so its steps are traced.
  if (!xt || !ot || recording()) {
    array xf = astype(x, out_type, s);
    array mu = mean(xf, -1, true, s);
    // (x - mean) / sqrt(variance + eps) over the last axis, then the optional scale and shift.
    array y = multiply(subtract(xf, mu, s), rsqrt(add(var(xf, -1, true, 0, s), array(eps, out_type), s), s), s);
    if (weight) y = multiply(y, *weight, s);
    if (bias) y = add(y, *bias, s);
    return y;
  }
  array xc = contiguous(x);
  array out = array::empty(x.shape(), out_type);
  // Same row split as rms_norm: an empty axis returns the empty output before the kernel.
  const size_t n = x.shape(-1), rows = n ? x.size() / n : 0;
  if (rows == 0) return out;
  auto w = as_float32(weight);
  auto b = as_float32(bias);
  cpu::layerNormRows(xc.data<char>(), *xt, w ? w->data<float>() : nullptr, b ? b->data<float>() : nullptr, rows, n,
                     eps, out.data<char>(), *ot);
  return out;
}

// ---- rotary position embedding

namespace {

// Positions t + offset scaled, rotated by inv_freq: composed from ops.
array rope_composed(const array& x, int dims, bool traditional, const array& inv_freq, float scale,
                    const array& offsets, StreamOrDevice s) {
  // x: [B, M, T, D]; offsets: [B] or [1].
  const int T = x.shape(2), D = x.shape(3), half = dims / 2;
  // pos[b, 0, t, 0] = (offset_b + t) * scale; a single offset of shape [1] broadcasts over the
  // batch.
  array pos = multiply(add(reshape(astype(offsets, float32, s), {offsets.shape(0), 1, 1, 1}, s),
                           reshape(arange(0, T, float32, s), {1, 1, T, 1}, s), s),
                       array(scale), s);
  // theta has shape [B, 1, T, half] and is shared by all M middle rows.
  array theta = multiply(pos, reshape(inv_freq, {1, 1, 1, half}, s), s);
  array c = cos(theta, s), sn = sin(theta, s);
  // Computes in at least float32; float64 stays float64.
  array xf = astype(x, promote_types(x.dtype(), float32), s);
  const int B = x.shape(0), M = x.shape(1);
  array x1, x2;
  // Traditional pairs adjacent features (0, 1), (2, 3), ...; otherwise feature i pairs with i +
  // half, e.g. dims 8 pairs (0, 4) through (3, 7).
  if (traditional) {
    x1 = slice(xf, {0, 0, 0, 0}, {B, M, T, dims}, {1, 1, 1, 2}, s);
    x2 = slice(xf, {0, 0, 0, 1}, {B, M, T, dims}, {1, 1, 1, 2}, s);
  } else {
    x1 = slice(xf, {0, 0, 0, 0}, {B, M, T, half}, s);
    x2 = slice(xf, {0, 0, 0, half}, {B, M, T, dims}, s);
  }
  // Each pair is rotated by its angle: (x1 cos - x2 sin, x1 sin + x2 cos).
  array o1 = subtract(multiply(x1, c, s), multiply(x2, sn, s), s);
  array o2 = add(multiply(x1, sn, s), multiply(x2, c, s), s);
  // Stacking on a new last axis and reshaping re-interleaves the pairs, undoing the strided split.
  array rotated = traditional ? reshape(stack({o1, o2}, -1, s), {B, M, T, dims}, s) : concatenate({o1, o2}, -1, s);
  // Features past dims are passed through unrotated.
  if (dims < D) rotated = concatenate({rotated, slice(xf, {0, 0, 0, dims}, {B, M, T, D}, s)}, -1, s);
  return astype(rotated, x.dtype(), s);
}

array rope_impl(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
                const array& offset, const std::optional<array>& freqs, StreamOrDevice s) {
  check_floating(x, "rope", "The input");
  if (x.ndim() < 2) {
    throw std::invalid_argument("[rope] The input must have at least 2 dimensions (positions and features), got " +
                                shape_string(x.shape()) + ".");
  }
  const int D = x.shape(-1);
  // dims must split into pairs inside the feature axis, e.g. D = 64 accepts 2, 4, ..., 64.
  if (dims <= 0 || dims > D || dims % 2 != 0) {
    throw std::invalid_argument("[rope] dims must be even and in (0, " + std::to_string(D) + "], got " +
                                std::to_string(dims) + ".");
  }
  // Frequencies come from a base or from an explicit table, and never from both.
  if (base.has_value() == freqs.has_value()) {
    throw std::invalid_argument("[rope] Exactly one of base and freqs must be given.");
  }
  const int half = dims / 2;
  array inv_freq;
  if (freqs) {
    check_floating(*freqs, "rope", "freqs");
    if (freqs->ndim() != 1 || freqs->shape(0) != half) {
      throw std::invalid_argument("[rope] freqs must have shape [" + std::to_string(half) + "] (dims / 2), got " +
                                  shape_string(freqs->shape()) + ".");
    }
    // freqs are periods; their reciprocals are the inverse frequencies the angles are multiplied
    // by.
    inv_freq = contiguous(reciprocal(astype(*freqs, float32, s), s));
  } else {
    // Every layer of a model asks for the same frequencies: the last ones are kept per thread.
    thread_local double cachedBase = 0;
    thread_local int cachedDims = 0;
    thread_local std::optional<array> cached;
    // Recomputed only when base or dims differ from the last call on this thread.
    if (!cached || cachedBase != double(*base) || cachedDims != dims) {
      std::vector<float> f(half);
      // inv_freq[i] = base^(-2i / dims), computed in double and stored as float32; e.g. base 10000
      // and dims 4 give [1, 0.01].
      for (int i = 0; i < half; ++i) f[i] = float(std::pow(double(*base), -2.0 * i / double(dims)));
      cached = array(f, Shape{half}, float32);
      cachedBase = double(*base);
      cachedDims = dims;
    }
    inv_freq = *cached;
  }

  // As [B, M, T, D]: batch rows, the axes between them and the positions.
  const int nd = x.ndim();
  // A 2-D input is one batch row with M = 1, a 3-D input also has M = 1, and more than 4 axes fold
  // every middle axis into M.
  const int B = nd >= 3 ? x.shape(0) : 1, T = x.shape(-2);
  // A zero-sized axis gives M = 0 instead of dividing by zero.
  const size_t M = (B == 0 || T == 0 || D == 0) ? 0 : x.size() / (size_t(B) * T * D);
  check_valid(offset, "rope", "the offset");
  // is_integral counts bool, so bool is excluded by name.
  if (!is_integral(offset.dtype()) || offset.dtype() == bool_) {
    throw std::invalid_argument("[rope] The offset must be an integer array, got " + type_name(offset.dtype()) + ".");
  }
  // Either one offset for every row or a 1-D array with one offset per batch row.
  if (offset.size() != 1 && !(offset.ndim() == 1 && offset.shape(0) == B)) {
    throw std::invalid_argument("[rope] The offset must be one value or one per batch row (" + std::to_string(B) +
                                "), got shape " + shape_string(offset.shape()) + ".");
  }
  // Flattened to int64 so the kernel reads offsets as a plain run of offsetCount values and the
  // composed path can reshape them to [n, 1, 1, 1].
  array offsets = contiguous(reshape(astype(offset, int64, s), {int(offset.size())}, s));

  const auto xt = fast_type(x.dtype());
  if (!xt || recording()) {
    // The composed path works on the 4-D view and reshapes back to x's own shape.
    array x4 = reshape(x, {B, int(M), T, D}, s);
    return reshape(rope_composed(x4, dims, traditional, inv_freq, scale, offsets, s), x.shape(), s);
  }
  array out = array::empty(x.shape(), x.dtype());
  // An empty input returns the empty output without calling the kernel.
  if (out.size() == 0) return out;
  array xv = last_axis_contiguous(x);
  cpu::RopeArgs a;
  // With at most 4 axes, x's own batch, middle and position strides are passed, 0 for an axis x
  // lacks; only the last axis had to be dense.
  if (nd == 4 || nd <= 3) {
    const int64_t st = xv.strides(-2);
    a.xs[0] = nd >= 3 ? xv.strides(0) : 0;
    a.xs[1] = nd == 4 ? xv.strides(1) : 0;
    a.xs[2] = st;
  } else {
    // With more axes the folded middle axes cannot be described by one stride, so the input is
    // made dense and the strides follow the [B, M, T, D] layout.
    xv = contiguous(xv);
    a.xs[0] = int64_t(M) * T * D;
    a.xs[1] = int64_t(T) * D;
    a.xs[2] = D;
  }
  a.x = xv.data<char>();
  a.type = *xt;
  a.B = size_t(B);
  a.M = M;
  a.T = size_t(T);
  a.D = size_t(D);
  a.dims = size_t(dims);
  a.traditional = traditional;
  a.scale = scale;
  // The kernel reads inv_freq and offsets through raw pointers, so both arrays stay alive in this
  // frame until cpu::rope returns.
  a.invFreq = inv_freq.data<float>();
  a.offsets = offsets.data<int64_t>();
  a.offsetCount = offsets.size();
  a.out = out.data<char>();
  cpu::rope(a);
  return out;
}

}  // namespace

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
  // An int offset becomes a 0-d int64 array, one value shared by every batch row.
  return rope_impl(x, dims, traditional, base, scale, array(int64_t(offset)), freqs, s);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
  return rope_impl(x, dims, traditional, base, scale, offset, freqs, s);
}

// ---- attention

bool ScaledDotProductAttentionMaskMode::isNone() const {
  // An empty list of masks counts as no mask.
  if (std::holds_alternative<None>(value_)) return true;
  if (auto* list = std::get_if<std::vector<array>>(&value_)) return list->empty();
  return false;
}

const array* ScaledDotProductAttentionMaskMode::maskArray() const {
  if (auto* m = std::get_if<array>(&value_)) return m;
  // Of a list, only the first array is used as the mask.
  if (auto* list = std::get_if<std::vector<array>>(&value_)) return list->empty() ? nullptr : &list->front();
  return nullptr;
}

namespace {

// softmax(scale q k^T + mask) v from ops, keys shared by groups of query heads
// through broadcasting rather than repetition.
array sdpa_composed(const array& q, const array& k, const array& v, float scale, bool causal, const array* mask,
                    const std::optional<array>& sinks, Dtype out_type, StreamOrDevice s) {
  const int B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
  const int Hkv = k.shape(1), S = k.shape(2), Dv = v.shape(3), G = Hq / Hkv;
  const Dtype ct = out_type == float64 ? float64 : float32;
  // Queries are scaled before the product; reshaping [B, Hq, L, D] to [B, Hkv, G, L, D] groups G
  // consecutive query heads per key head, e.g. Hq 8 and Hkv 2 put heads 0-3 on key head 0.
  array q5 = reshape(multiply(astype(q, ct, s), array(scale, ct), s), {B, Hkv, G, L, D}, s);
  // Keys and values get a size-1 group axis that broadcasts over G inside matmul.
  array k5 = expand_dims(astype(k, ct, s), 2, s);
  array v5 = expand_dims(astype(v, ct, s), 2, s);
  array scores = reshape(matmul(q5, swapaxes(k5, -1, -2, s), s), {B, Hq, L, S}, s);
  // The most negative finite value instead of -inf, so a fully masked row softmaxes to a uniform
  // row rather than NaN.
  const array lowest(finfo(ct).min, ct);
  if (causal) {
    // Query i sits at key position S - L + i and sees keys up to it, e.g. L 2 and S 5: query 0
    // sees keys 0-3, query 1 sees 0-4.
    array visible = less_equal(reshape(arange(0, S, int32, s), {1, S}, s),
                               reshape(arange(S - L, S, int32, s), {L, 1}, s), s);
    scores = where(visible, scores, lowest, s);
  } else if (mask) {
    // A bool mask keeps scores where it is true; a float mask is added to the scores.
    scores = mask->dtype() == bool_ ? where(*mask, scores, lowest, s) : add(scores, astype(*mask, ct, s), s);
  }
  array p;
  if (sinks) {
    // Each head's sink logit becomes an extra first column that takes a share of the softmax and
    // is then sliced off, so the kept weights may sum to less than 1.
    array sink_col = broadcast_to(reshape(astype(*sinks, ct, s), {1, Hq, 1, 1}, s), {B, Hq, L, 1}, s);
    p = softmax(concatenate({sink_col, scores}, -1, s), -1, true, s);
    p = slice(p, {0, 0, 0, 1}, {B, Hq, L, S + 1}, s);
  } else {
    p = softmax(scores, -1, true, s);
  }
  // The weights regrouped by key head multiply the values, then heads are flattened back to Hq.
  array out = matmul(reshape(p, {B, Hkv, G, L, S}, s), v5, s);
  return astype(reshape(out, {B, Hq, L, Dv}, s), out_type, s);
}

}  // namespace

array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const ScaledDotProductAttentionMaskMode& mask, const std::optional<array>& sinks,
                                   StreamOrDevice s) {
  const char* op = "scaled_dot_product_attention";
  check_floating(q, op, "The queries");
  check_floating(k, op, "The keys");
  check_floating(v, op, "The values");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) {
    throw std::invalid_argument(
        "[scaled_dot_product_attention] Queries, keys and values must be 4-D [B, H, L, D], got " +
        shape_string(q.shape()) + ", " + shape_string(k.shape()) + " and " + shape_string(v.shape()) + ".");
  }
  const int B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
  const int Hkv = k.shape(1), S = k.shape(2), Dv = v.shape(3);
  // Keys and values share batch and length, queries and keys share features, and Hkv must be
  // non-zero and divide Hq.
  if (k.shape(0) != B || v.shape(0) != B || v.shape(1) != Hkv || v.shape(2) != S || k.shape(3) != D || Hkv == 0 ||
      Hq % Hkv != 0) {
    throw std::invalid_argument(
        "[scaled_dot_product_attention] Shapes do not fit: queries " + shape_string(q.shape()) + ", keys " +
        shape_string(k.shape()) + ", values " + shape_string(v.shape()) +
        " (batch and key length must agree, query heads must be a multiple of key heads, feature sizes of queries "
        "and keys must match).");
  }
  const Shape scores_shape{B, Hq, L, S};
  // Causal mode ignores any mask array.
  const array* mask_array = mask.isCausal() ? nullptr : mask.maskArray();
  if (mask_array) {
    check_valid(*mask_array, op, "the mask");
    if (mask_array->dtype() != bool_ && !is_floating_point(mask_array->dtype())) {
      throw std::invalid_argument("[scaled_dot_product_attention] The mask must be boolean or floating point, got " +
                                  type_name(mask_array->dtype()) + ".");
    }
    // Checks broadcasting against [B, Hq, L, S] from the last axis: each mask axis is 1 or equal,
    // e.g. [L, S] and [B, 1, 1, S] fit.
    bool fits = mask_array->ndim() <= 4;
    for (int i = 1; fits && i <= mask_array->ndim(); ++i) {
      const int d = mask_array->shape(-i);
      fits = d == 1 || d == scores_shape[4 - i];
    }
    if (!fits) {
      throw std::invalid_argument("[scaled_dot_product_attention] The mask of shape " +
                                  shape_string(mask_array->shape()) + " does not broadcast to the scores " +
                                  shape_string(scores_shape) + ".");
    }
  }
  if (sinks) {
    check_floating(*sinks, op, "The sinks");
    if (sinks->ndim() != 1 || sinks->shape(0) != Hq) {
      throw std::invalid_argument("[scaled_dot_product_attention] The sinks must have shape [" + std::to_string(Hq) +
                                  "], got " + shape_string(sinks->shape()) + ".");
    }
  }
  const Dtype out_type = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  const auto qt = fast_type(q.dtype()), kt = fast_type(k.dtype()), vt = fast_type(v.dtype()), ot = fast_type(out_type);
  // The composed path runs when any of the four types lacks a kernel or a gradient transform is
  // recording.
  if (!qt || !kt || !vt || !ot || recording()) return sdpa_composed(q, k, v, scale, mask.isCausal(), mask_array, sinks, out_type, s);

  array out = array::empty({B, Hq, L, Dv}, out_type);
  if (out.size() == 0) return out;
  // Only the last axis must be dense; the strides of the first three axes go to the kernel.
  array qc = last_axis_contiguous(q), kc = last_axis_contiguous(k), vc = last_axis_contiguous(v);
  cpu::AttentionArgs a;
  a.q = qc.data<char>();
  a.qType = *qt;
  a.k = kc.data<char>();
  a.kType = *kt;
  a.v = vc.data<char>();
  a.vType = *vt;
  for (int i = 0; i < 3; ++i) {
    a.qs[i] = qc.strides(i);
    a.ks[i] = kc.strides(i);
    a.vs[i] = vc.strides(i);
  }
  a.B = size_t(B);
  a.Hq = size_t(Hq);
  a.Hkv = size_t(Hkv);
  a.L = size_t(L);
  a.S = size_t(S);
  a.D = size_t(D);
  a.Dv = size_t(Dv);
  a.scale = scale;
  a.causal = mask.isCausal();
  array m;
  if (mask_array) {
    // The kernel reads the mask with four strides over the full scores shape, so it is broadcast,
    // and a float mask is cast to float32.
    m = broadcast_to(mask_array->dtype() == bool_ ? *mask_array : astype(*mask_array, float32, s), scores_shape, s);
    a.mask = m.data<char>();
    a.maskIsBool = m.dtype() == bool_;
    for (int i = 0; i < 4; ++i) a.ms[i] = m.strides(i);
  }
  // Sinks go to the kernel as contiguous float32, or null when absent.
  std::optional<array> sk = as_float32(sinks);
  a.sinks = sk ? sk->data<float>() : nullptr;
  a.out = out.data<char>();
  a.outType = *ot;
  cpu::attention(a);
  return out;
}

array create_additive_causal_mask(int N, Dtype dtype, int offset, StreamOrDevice s) {
  if (N < 0 || offset < 0) {
    throw std::invalid_argument("[create_additive_causal_mask] Sizes must be non-negative, got N = " +
                                std::to_string(N) + " and offset " + std::to_string(offset) + ".");
  }
  if (!is_floating_point(dtype)) {
    throw std::invalid_argument("[create_additive_causal_mask] The mask type must be floating point, got " +
                                type_name(dtype) + ".");
  }
  // Row r is query position offset + r and column c is key position; entries with c > row get
  // finfo.min, the rest 0, e.g. N 2 and offset 1 give [[0, 0, min], [0, 0, 0]].
  array rows = reshape(arange(offset, offset + N, int32, s), {N, 1}, s);
  array cols = reshape(arange(0, N + offset, int32, s), {1, N + offset}, s);
  return where(greater(cols, rows, s), array(finfo(dtype).min, dtype), array(0.0, dtype), s);
}

}  // namespace mx::fast
