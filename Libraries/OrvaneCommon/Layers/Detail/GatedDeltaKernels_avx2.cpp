// The gated delta kernels built with the AVX2 flags.
#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Wide vector types inside one file: the calling convention note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvane::detail::avx2 {
// Lanes of one register, and the vectors per column block of the recurrent
// form and per tile row of the block products: what the registers hold.
#define ORVANE_GD_LANES 8
#define ORVANE_GD_COLUMN_VECTORS 4
#define ORVANE_GD_GEMM_VECTORS 2
#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.inc"
#undef ORVANE_GD_GEMM_VECTORS
#undef ORVANE_GD_LANES
#undef ORVANE_GD_COLUMN_VECTORS
}  // namespace orvane::detail::avx2
