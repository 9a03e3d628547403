// The expert unsort kernel built with the AVX512 flags.
#include "Libraries/OrvaneCommon/Layers/Detail/ExpertUnsortKernels.h"

#include <cstring>

// Wide vector types inside one file: the calling convention note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvane::detail::avx512 {
#define ORVANE_EU_LANES 16
#include "Libraries/OrvaneCommon/Layers/Detail/ExpertUnsortKernels.inc"
#undef ORVANE_EU_LANES
}  // namespace orvane::detail::avx512
