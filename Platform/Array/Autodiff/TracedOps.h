#pragma once
// Forms of fused kernels built from traced ops, run under a gradient transform
// so that the gradient follows them. Each returns an invalid array when the
// shapes do not fit (the kernel then reports the error).

#include <utility>

#include "Platform/Array/array.h"

namespace mx::autodiff {

// conv1d as one strided slice and matrix product per kernel tap.
// x: [B, T, Cin] (or [T, Cin]), w: [Cout, K, Cin / groups].
array conv1d_traced(const array& input, const array& weight, int stride, int padding, int dilation, int groups);

// x: [B, H, W, Cin], w: [Cout, KH, KW, Cin / groups].
array conv2d_traced(const array& input, const array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
                    std::pair<int, int> dilation, int groups);

// The transposed convolutions as a stride-1 convolution of the input spread
// out by the stride, padded, with the kernel reversed.
// x: [B, T, Cin] (or [T, Cin]), w: [Cout, K, Cin / groups].
array conv_transpose1d_traced(const array& input, const array& weight, int stride, int padding, int dilation,
                              int output_padding, int groups);
// x: [B, H, W, Cin], w: [Cout, KH, KW, Cin / groups].
array conv_transpose2d_traced(const array& input, const array& weight, std::pair<int, int> stride,
                              std::pair<int, int> padding, std::pair<int, int> dilation,
                              std::pair<int, int> output_padding, int groups);

}  // namespace mx::autodiff
