// AVX-512 level of the direct convolution kernels (the vectoriser widens the channel loops).

#include "Platform/Array/Cpu/ConvKernels.h"

namespace mx::cpu {
#define CONV_ROWS_NAME conv_rows_avx512
#include "Platform/Array/Cpu/ConvRows.inc"
#undef CONV_ROWS_NAME
}  // namespace mx::cpu
