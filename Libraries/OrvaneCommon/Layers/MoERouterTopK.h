#pragma once
// Top-k of a mixture-of-experts router: the experts each token goes to and
// their weights, by a chain of array ops (any input) or by one fused pass
// (selection, gathering and normalisation together) for up to 1024 experts.

#include "Platform/Array/array.h"

namespace orvane {

inline constexpr int maxFusedRouterExperts = 1024;

// Order of the k results along the last axis.
enum class FusedRouterTopKOrder { ascending, descending };

struct RouterTopK {
  mx::array indices;  // uint32 [..., k]
  mx::array scores;   // [..., k]
};

// True for one row of E <= 1024 floating scores (float16, bfloat16, float32,
// float64) with 1 <= k <= E.
bool supportsFusedRouterTopK(const mx::array& scores, int k);

// selection, values: [..., E], the same shape and type. Chooses by selection,
// weighs by values at the chosen experts; among equal selections the lower
// expert wins when descending, the higher when ascending; NaN ranks highest.
// Selection keys and the gathered values are float32; the normalising sum is
// formed in the values' type, slot by slot. Throws std::invalid_argument on
// shapes, types or k it does not serve.
RouterTopK fusedRouterTopK(const mx::array& selection, const mx::array& values, int k, bool normalize,
                           FusedRouterTopKOrder order);

// argpartition at E - k: the k largest in the order the partition leaves them.
RouterTopK chainRouterTopK(const mx::array& scores, int k, bool normalize);

// The fused form (ascending) when supportsFusedRouterTopK holds, else the chain.
RouterTopK moeRouterTopK(const mx::array& scores, int k, bool normalize);

}  // namespace orvane
