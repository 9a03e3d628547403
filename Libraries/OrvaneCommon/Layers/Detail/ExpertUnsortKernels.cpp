// The expert unsort kernel at the baseline level.
#include "Libraries/OrvaneCommon/Layers/Detail/ExpertUnsortKernels.h"

#include <cstring>

// Wide vector types inside one file: the calling convention note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvane::detail::scalar {
#define ORVANE_EU_LANES 4
#include "Libraries/OrvaneCommon/Layers/Detail/ExpertUnsortKernels.inc"
#undef ORVANE_EU_LANES
}  // namespace orvane::detail::scalar
