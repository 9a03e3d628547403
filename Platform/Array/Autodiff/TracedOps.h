#pragma once
// Forms of fused kernels built from traced ops, run under a gradient transform
// so that the gradient follows them.

#include "Platform/Array/array.h"

namespace mx::autodiff {

// conv1d as one strided slice and matrix product per kernel tap.
// x: [B, T, Cin] (or [T, Cin]), w: [Cout, K, Cin / groups]. Returns an invalid
// array when the shapes do not fit (the kernel then reports the error).
array conv1d_traced(const array& input, const array& weight, int stride, int padding, int dilation, int groups);

}  // namespace mx::autodiff
