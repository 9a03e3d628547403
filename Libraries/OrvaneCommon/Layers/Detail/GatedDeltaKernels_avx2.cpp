// The gated delta kernels built with the AVX2 flags.
#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Wide vector types inside one file: the calling convention note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvane::detail::avx2 {
#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.inc"
}  // namespace orvane::detail::avx2
