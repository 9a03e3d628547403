/*
 * Folds a mask mode into explicit attention scores: array masks are added, or used as a
 * keep-filter when boolean, and a causal mode builds its own boolean keep-matrix. Boolean masking
 * swaps dropped scores for the lowest finite value of the score dtype.
 */
#include "Libraries/OrvaneCommon/KVCache/Detail/MaskApply.h"

#include "Platform/Array/ops.h"

namespace orvane::detail {

namespace {

mx::array mostNegative(mx::Dtype dtype) { return mx::array(mx::finfo(dtype).min, dtype); }

mx::array applyArray(const mx::array& scores, mx::array m, bool foldedHeads) {
  // A 4-D mask gains an axis at -3 to line up with the r axis of 5-D folded scores.
  if (foldedHeads && m.ndim() == 4) m = mx::expand_dims(m, -3);
  if (m.dtype() == mx::bool_) return mx::where(m, scores, mostNegative(scores.dtype()));
  return mx::add(scores, m);
}

}  // namespace

mx::array applyMask(const mx::array& scores, const ScaledDotProductAttentionMaskMode& mask, bool foldedHeads) {
  if (const auto* m = std::get_if<mx::array>(&mask.value)) return applyArray(scores, *m, foldedHeads);
  if (const auto* list = std::get_if<std::vector<mx::array>>(&mask.value))
    return list->empty() ? scores : applyArray(scores, list->front(), foldedHeads);
  if (mask.isCausal()) {
    // Lower-right aligned: row i sees columns j <= i + (S - L).
    const int L = scores.dim(-2), S = scores.dim(-1);
    mx::array keep = mx::array::empty({L, S}, mx::bool_);
    bool* out = keep.data<bool>();
    for (int i = 0; i < L; ++i)
      for (int j = 0; j < S; ++j) out[int64_t(i) * S + j] = i + (S - L) >= j;
    return mx::where(keep, scores, mostNegative(scores.dtype()));
  }
  return scores;
}

}  // namespace orvane::detail
