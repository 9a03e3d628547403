#pragma once
// Discrete Fourier transforms along one axis, batched over the others, for
// any length (mixed radix 2/3/4/5/7/11/13, Bluestein otherwise). Forward
// transforms are unnormalised, inverses scale by 1/n. `n` pads with zeros or
// truncates the input along the axis first. Results are complex64 (irfft: float32).
// Also the Walsh-Hadamard transform.

#include <optional>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx {

namespace fft {

array fft(const array& a, int n, int axis, StreamOrDevice s = {});
array fft(const array& a, int axis = -1, StreamOrDevice s = {});
array ifft(const array& a, int n, int axis, StreamOrDevice s = {});
array ifft(const array& a, int axis = -1, StreamOrDevice s = {});
// Real input of length n -> n/2 + 1 bins.
array rfft(const array& a, int n, int axis, StreamOrDevice s = {});
array rfft(const array& a, int axis = -1, StreamOrDevice s = {});
// n/2 + 1 bins -> n real samples; the imaginary parts of the DC bin (and of
// the Nyquist bin for even n) are ignored. Default n = 2 * (bins - 1).
array irfft(const array& a, int n, int axis, StreamOrDevice s = {});
array irfft(const array& a, int axis = -1, StreamOrDevice s = {});

}  // namespace fft

// Walsh-Hadamard transform along the last axis (a power-of-two length),
// multiplied by `scale` (default 1/sqrt(n), which makes it its own inverse).
array hadamard_transform(const array& a, std::optional<float> scale = std::nullopt, StreamOrDevice s = {});

}  // namespace mx
