#pragma once
// complex64 helpers. Real inputs count as complex numbers with a zero
// imaginary part; real-valued results are float32 (float64 stays float64 for
// real inputs of real/imag/angle).

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx {

array real(const array& a, StreamOrDevice s = {});
array imag(const array& a, StreamOrDevice s = {});
array conjugate(const array& a, StreamOrDevice s = {});
inline array conj(const array& a, StreamOrDevice s = {}) { return conjugate(a, s); }
// atan2(imag, real), in (-pi, pi].
array angle(const array& a, StreamOrDevice s = {});
// exp(x + iy) = e^x (cos y + i sin y).
array exp_complex(const array& a, StreamOrDevice s = {});
// re + i im (broadcast) as complex64.
array make_complex(const array& re, const array& im, StreamOrDevice s = {});
// magnitude * exp(i phase) (broadcast) as complex64.
array polar(const array& magnitude, const array& phase, StreamOrDevice s = {});

}  // namespace mx
