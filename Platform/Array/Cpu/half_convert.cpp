// Block conversions of the element-wise loops' float16/bfloat16 runs.

#include "Platform/Array/Cpu/FastKernels.h"
#include "Platform/Array/Detail/elementwise.h"

namespace mx::detail {

void half_to_float(const void* src, bool bf16, size_t n, float* dst) {
  cpu::fastKernels().toFloat(src, bf16 ? cpu::FastType::bfloat16 : cpu::FastType::float16, n, dst);
}

void float_to_half(const float* src, size_t n, void* dst, bool bf16) {
  cpu::fastKernels().fromFloat(src, n, dst, bf16 ? cpu::FastType::bfloat16 : cpu::FastType::float16);
}

}  // namespace mx::detail
