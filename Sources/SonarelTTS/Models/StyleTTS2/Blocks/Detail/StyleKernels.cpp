/*
 * Builds the scalar kernel table from the shared kernel source. On each call it returns the table
 * for the CPU's active instruction-set level, using the scalar table for any level other than
 * AVX-512 or AVX2.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/Detail/StyleKernels.h"

#include <cmath>
#include <cstddef>

#include "Platform/Array/Cpu/CpuFeatures.h"

#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

namespace sonarel::detail {

namespace scalar {
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/Detail/StyleKernels.inc"
// The entries must follow the field order of StyleKernels.
const StyleKernels kKernels{columnSumsImpl, normSnakeImpl, addBiasImpl, accumulateImpl};
}  // namespace scalar

namespace avx2 {
extern const StyleKernels kKernels;
}
namespace avx512 {
extern const StyleKernels kKernels;
}

const StyleKernels& scalarStyleKernels() { return scalar::kKernels; }

const StyleKernels& styleKernels() {
  switch (mx::cpu::activeIsaLevel()) {
    case mx::cpu::IsaLevel::avx512: return avx512::kKernels;
    case mx::cpu::IsaLevel::avx2: return avx2::kKernels;
    default: return scalar::kKernels;
  }
}

}  // namespace sonarel::detail
