#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/Detail/StyleKernels.h"

#include <cmath>
#include <cstddef>

// Loops along channels need the full vectoriser (epilogues included).
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

namespace sonarel::detail::avx2 {
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/Detail/StyleKernels.inc"
extern const StyleKernels kKernels;
const StyleKernels kKernels{columnSumsImpl, normSnakeImpl, addBiasImpl, accumulateImpl};
}  // namespace sonarel::detail::avx2
