#pragma once
// Activation functions as single element-wise passes (float32 arithmetic for
// float16/bfloat16 inputs; integer inputs give float32).

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx {

array relu(const array& x, StreamOrDevice s = {});
array leaky_relu(const array& x, float negative_slope = 0.01f, StreamOrDevice s = {});
// x * sigmoid(x)
array silu(const array& x, StreamOrDevice s = {});
// silu(gate) * up in one pass, rounded once (the gated feed-forward's
// activation); gate and up broadcast as in multiply.
array silu_multiply(const array& gate, const array& up, StreamOrDevice s = {});
// 0.5 x (1 + erf(x / sqrt 2))
array gelu(const array& x, StreamOrDevice s = {});
// 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3)))
array gelu_approx(const array& x, StreamOrDevice s = {});
// log(1 + e^x), computed without overflow
array softplus(const array& x, StreamOrDevice s = {});
// x tanh(softplus(x))
array mish(const array& x, StreamOrDevice s = {});

}  // namespace mx
