// The expert unsort kernel built with the AVX2 flags.
#include "Libraries/OrvaneCommon/Layers/Detail/ExpertUnsortKernels.h"

#include <cstring>

// Wide vector types inside one file: the calling convention note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvane::detail::avx2 {
#include "Libraries/OrvaneCommon/Layers/Detail/ExpertUnsortKernels.inc"
}  // namespace orvane::detail::avx2
