// Scalar level of the direct convolution kernels and the choice of level.

#include "Platform/Array/Cpu/ConvKernels.h"
#include "Platform/Array/Cpu/CpuFeatures.h"

namespace mx::cpu {

#define CONV_ROWS_NAME conv_rows_scalar
#include "Platform/Array/Cpu/ConvRows.inc"
#undef CONV_ROWS_NAME

ConvRowsFn conv_rows_kernel() {
  switch (activeIsaLevel()) {
    case IsaLevel::avx512:
      return conv_rows_avx512;
    case IsaLevel::avx2:
      return conv_rows_avx2;
    default:
      return conv_rows_scalar;
  }
}

}  // namespace mx::cpu
