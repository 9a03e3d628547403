/*
 * Selects, for each row along the last axis of router scores, the k highest-ranked experts and
 * their weights, optionally normalised to sum to one. The fused path converts both inputs to
 * contiguous float32, ranks each row by 64-bit keys (an order-preserving float key above an index
 * tie-breaker), partially sorts them, writes indices and gathered values in ascending or
 * descending slot order and rounds the weights into the values' type. The chain path builds the
 * same pair from argpartition, slice and take_along_axis. moeRouterTopK takes the fused path only
 * for a single row that supportsFusedRouterTopK accepts.
 */
#include "Libraries/OrvaneCommon/Layers/MoERouterTopK.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Array/ops.h"

namespace orvane {

namespace {

bool isRouterFloat(mx::Dtype t) {
  return t == mx::float16 || t == mx::bfloat16 || t == mx::float32 || t == mx::float64;
}

std::string shapeText(const mx::Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Unsigned order of the result follows the float order; +0 and -0 tie; NaN
// ranks above everything.
inline uint32_t monotoneKey(float v) {
  if (v != v) return 0xFFFFFFFFu;
  uint32_t b = v == 0.0f ? 0u : std::bit_cast<uint32_t>(v);
  // sign is all ones for a negative value and zero otherwise, so positives get their top bit set
  // and negatives have every bit flipped: 1.0f (0x3F800000) maps to 0xBF800000, -1.0f (0xBF800000)
  // to 0x407FFFFF, and both zeros to 0x80000000, between them.
  uint32_t sign = static_cast<uint32_t>(static_cast<int32_t>(b) >> 31);
  return b ^ (sign | 0x80000000u);
}

template <class T>
void topkRows(const float* sel, const float* val, size_t rows, int E, int k, bool normalize, bool descending,
              uint32_t* inds, T* scores) {
  std::vector<uint64_t> keys(static_cast<size_t>(E));
  std::vector<float> top(static_cast<size_t>(k));
  for (size_t r = 0; r < rows; ++r) {
    const float* s = sel + r * E;
    const float* v = val + r * E;
    for (int t = 0; t < E; ++t) {
      // The low word breaks ties: counting down from 0xFFFFFFFF when descending makes the lower
      // expert the larger key, while plain t makes the higher expert larger. With selection [0.1,
      // 0.5, 0.5, 0.2] and k = 2, both orders pick experts 1 and 2.
      uint32_t tie = descending ? 0xFFFFFFFFu - static_cast<uint32_t>(t) : static_cast<uint32_t>(t);
      keys[t] = (static_cast<uint64_t>(monotoneKey(s[t])) << 32) | tie;
    }
    // Keys are distinct, so the rank of a key is its place in descending order.
    std::partial_sort(keys.begin(), keys.begin() + k, keys.end(), std::greater<uint64_t>());
    uint32_t* outI = inds + r * k;
    T* outS = scores + r * k;
    for (int above = 0; above < k; ++above) {
      uint32_t low = static_cast<uint32_t>(keys[above]);
      uint32_t expert = descending ? 0xFFFFFFFFu - low : low;
      // keys[0] is the best pick; descending puts it in slot 0 and ascending in slot k - 1, so
      // ascending output rises along the last axis.
      int slot = descending ? above : k - 1 - above;
      top[slot] = v[expert];
      outI[slot] = expert;
    }
    // Each addition and division rounds to T, as arithmetic in T would.
    using W = std::conditional_t<std::is_same_v<T, double>, double, float>;
    T acc = T(0.0f);
    // The sum runs in slot order, so the same picks in the other order can round differently in
    // float16 or bfloat16.
    for (int q = 0; q < k; ++q) acc = T(W(T(top[q])) + W(acc));
    for (int q = 0; q < k; ++q) outS[q] = normalize ? T(W(T(top[q])) / W(acc)) : T(top[q]);
  }
}

}  // namespace

bool supportsFusedRouterTopK(const mx::array& scores, int k) {
  if (scores.ndim() == 0) return false;
  const int E = scores.shape(-1);
  return E <= maxFusedRouterExperts && scores.size() == static_cast<size_t>(E) && k >= 1 && k <= E &&
         isRouterFloat(scores.dtype());
}

RouterTopK fusedRouterTopK(const mx::array& selection, const mx::array& values, int k, bool normalize,
                           FusedRouterTopKOrder order) {
  // Both inputs must match exactly because one row stride E serves selection and values alike.
  if (selection.ndim() == 0 || selection.shape() != values.shape() || selection.dtype() != values.dtype())
    throw std::invalid_argument("[fusedRouterTopK] selection " + shapeText(selection.shape()) +
                                " and values " + shapeText(values.shape()) + " must have one shape and type.");
  const int E = selection.shape(-1);
  if (!isRouterFloat(selection.dtype()) || E > maxFusedRouterExperts || k < 1 || k > E)
    throw std::invalid_argument("[fusedRouterTopK] Needs 1 <= k <= E <= 1024 and floating scores, got k = " +
                                std::to_string(k) + " of " + std::to_string(E) + " experts.");
  // Every row holds E entries, so the leading axes flatten into rows, and the contiguous float32
  // copies make row r start at r * E.
  const size_t rows = selection.size() / static_cast<size_t>(E);
  mx::array sel = mx::contiguous(mx::astype(selection, mx::float32));
  mx::array val = mx::contiguous(mx::astype(values, mx::float32));
  mx::Shape outShape = selection.shape();
  outShape.back() = k;
  mx::array inds = mx::array::empty(outShape, mx::uint32);
  mx::array scores = mx::array::empty(outShape, values.dtype());
  const bool desc = order == FusedRouterTopKOrder::descending;
  const float* s = sel.data<float>();
  const float* v = val.data<float>();
  uint32_t* i = inds.data<uint32_t>();
  switch (values.dtype()) {
    case mx::Dtype::Val::float16:
      topkRows(s, v, rows, E, k, normalize, desc, i, scores.data<mx::float16_t>());
      break;
    case mx::Dtype::Val::bfloat16:
      topkRows(s, v, rows, E, k, normalize, desc, i, scores.data<mx::bfloat16_t>());
      break;
    case mx::Dtype::Val::float64:
      topkRows(s, v, rows, E, k, normalize, desc, i, scores.data<double>());
      break;
    default:
      topkRows(s, v, rows, E, k, normalize, desc, i, scores.data<float>());
      break;
  }
  return {inds, scores};
}

RouterTopK chainRouterTopK(const mx::array& scores, int k, bool normalize) {
  const int E = scores.ndim() ? scores.shape(-1) : 0;
  if (k < 1 || k > E)
    throw std::invalid_argument("[chainRouterTopK] k = " + std::to_string(k) + " must lie in [1, " +
                                std::to_string(E) + "].");
  // argpartition places the k largest after position E - k, in no sorted order, and the slice
  // keeps those last k. E is 0 for a scalar, which the k check above rejects.
  mx::array idx = mx::argpartition(scores, E - k, -1);
  mx::Shape start(idx.ndim(), 0), stop = idx.shape();
  start.back() = E - k;
  idx = mx::slice(idx, start, stop);
  mx::array s = mx::take_along_axis(scores, idx, -1);
  if (normalize) s = mx::divide(s, mx::sum(s, -1, true));
  return {mx::astype(idx, mx::uint32), s};
}

RouterTopK moeRouterTopK(const mx::array& scores, int k, bool normalize) {
  // scores serves as both selection and values; supportsFusedRouterTopK admits only a single row,
  // so batched scores go through the chain.
  if (supportsFusedRouterTopK(scores, k))
    return fusedRouterTopK(scores, scores, k, normalize, FusedRouterTopKOrder::ascending);
  return chainRouterTopK(scores, k, normalize);
}

}  // namespace orvane
