#pragma once
// The one-pass unsort and weighted sum of expert outputs in bfloat16, one
// copy per instruction-set level.

#include <cstddef>
#include <cstdint>

namespace orvane::detail {

inline constexpr int kUnsortSlots = 8;

// sorted: [N * 8, D] bfloat16 bits; inverse: [N * 8]; weights: [N, 8]
// bfloat16 bits; out: [N, D]. Tokens [begin, end). D is a multiple of 16.
using ExpertUnsortKernel = void (*)(const uint16_t* sorted, const uint32_t* inverse, const uint16_t* weights,
                                    uint16_t* out, int D, size_t begin, size_t end);

namespace scalar {
void weightedExpertUnsort(const uint16_t*, const uint32_t*, const uint16_t*, uint16_t*, int, size_t, size_t);
}
namespace avx2 {
void weightedExpertUnsort(const uint16_t*, const uint32_t*, const uint16_t*, uint16_t*, int, size_t, size_t);
}
namespace avx512 {
void weightedExpertUnsort(const uint16_t*, const uint32_t*, const uint16_t*, uint16_t*, int, size_t, size_t);
}

}  // namespace orvane::detail
