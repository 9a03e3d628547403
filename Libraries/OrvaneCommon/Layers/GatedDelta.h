#pragma once
// The gated delta rule: a linear recurrence over one Dv x Dk state per
// sequence and value head that stands in for attention in gated delta-net
// layers. Per token the state decays by g, is corrected toward (k, v) with
// strength beta, and is read out with q.

#include <optional>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/compile.h"

namespace orvane {

struct GatedDeltaResult {
  mx::array y;      // [B, T, Hv, Dv], q's type
  mx::array state;  // [B, Hv, Dv, Dk], float32
};

// g = exp(-exp(float32(aLog)) * softplus(a + dtBias)); aLog, dtBias: [Hv], a: [B, T, Hv].
mx::array computeGatedDeltaG(const mx::array& aLog, const mx::array& a, const mx::array& dtBias);

// q, k: [B, T, Hk, Dk]; v: [B, T, Hv, Dv] with Hv a multiple of Hk; a, b:
// [B, T, Hv]; state: [B, Hv, Dv, Dk] (zeros when absent; converted to
// float32); mask: [B, T], false marks a padding step that leaves the state
// alone. useKernel runs the fast CPU kernels (a padding step's output is 0
// there), otherwise the array-op reference path.
GatedDeltaResult gatedDeltaUpdate(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& a,
                                  const mx::array& b, const mx::array& aLog, const mx::array& dtBias,
                                  const std::optional<mx::array>& state = std::nullopt,
                                  const std::optional<mx::array>& mask = std::nullopt, bool useKernel = true);

// The reference path on precomputed g ([B, T, Hv], or [B, T, Hv, Dk] for a
// per-key decay) and beta [B, T, Hv]: array ops in blocks of 16 tokens, each
// one custom function (whose gradient recomputes its block).
GatedDeltaResult gatedDeltaOps(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& g,
                               const mx::array& beta, const std::optional<mx::array>& state = std::nullopt,
                               const std::optional<mx::array>& mask = std::nullopt);

// The fast CPU forms on precomputed g and beta ([B, T, Hv]): token by token,
// or in blocks of 64 tokens solved at once; automatic takes the faster
// (token by token here). Padding steps write y = 0.
enum class GatedDeltaForm { automatic, recurrent, chunked };
GatedDeltaResult gatedDeltaKernel(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& g,
                                  const mx::array& beta, const std::optional<mx::array>& state = std::nullopt,
                                  const std::optional<mx::array>& mask = std::nullopt,
                                  GatedDeltaForm form = GatedDeltaForm::automatic);

namespace GatedDeltaRecompute {
// inputs: [q, k, v, g, beta, state] (+ mask when masked), q and k already
// repeated to Hv heads; returns [y stacked on axis 1, final state].
std::vector<mx::array> steps(const std::vector<mx::array>& inputs, bool masked);
const mx::ArrayFunction& unmasked();
const mx::ArrayFunction& masked();
}  // namespace GatedDeltaRecompute

}  // namespace orvane
