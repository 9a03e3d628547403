#pragma once
// Convolutions over channels-last arrays. Weights are [Cout, K..., Cin / groups]
// and are applied as written (cross-correlation, no flip):
//   conv1d:           y[t, o] = sum_{k, c} x[s*t + d*k - p, c] * w[o, k, c]
//   conv_transpose1d: y[s*t + d*k - p, o] += x[t, c] * w[o, k, c]
// with the transposed output length (T - 1)*s - 2p + d*(K - 1) + output_padding + 1.
// Computation is in float32 (float64 stays float64); the result has the
// promoted type of x and w.

#include <utility>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx {

// x: [B, T, Cin] (or [T, Cin]), w: [Cout, K, Cin / groups] -> [B, Tout, Cout]
array conv1d(const array& input, const array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1, StreamOrDevice s = {});
// x: [B, H, W, Cin], w: [Cout, KH, KW, Cin / groups] -> [B, Hout, Wout, Cout]
array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride = {1, 1},
             const std::pair<int, int>& padding = {0, 0}, const std::pair<int, int>& dilation = {1, 1},
             int groups = 1, StreamOrDevice s = {});
// x: [B, T, Cin], w: [Cout, K, Cin / groups] -> [B, Tout, Cout]
array conv_transpose1d(const array& input, const array& weight, int stride = 1, int padding = 0,
                       int dilation = 1, int output_padding = 0, int groups = 1, StreamOrDevice s = {});
// x: [B, H, W, Cin], w: [Cout, KH, KW, Cin / groups] -> [B, Hout, Wout, Cout]
array conv_transpose2d(const array& input, const array& weight, const std::pair<int, int>& stride = {1, 1},
                       const std::pair<int, int>& padding = {0, 0}, const std::pair<int, int>& dilation = {1, 1},
                       const std::pair<int, int>& output_padding = {0, 0}, int groups = 1, StreamOrDevice s = {});

}  // namespace mx
