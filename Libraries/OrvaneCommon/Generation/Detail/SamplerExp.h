#pragma once
// exp for arguments <= 0 by range reduction to [-ln2/2, ln2/2] and a degree-6
// polynomial (relative error below 2e-7); arguments below -87 give 0. Shared
// by the scalar and AVX2 kernels so that both weigh entries alike.

#include <bit>
#include <cmath>
#include <cstdint>

namespace orvane::detail {

inline constexpr float kExpLog2e = 1.44269504088896341f;
inline constexpr float kExpLn2Hi = 0.693359375f;
inline constexpr float kExpLn2Lo = -2.12194440e-4f;
inline constexpr float kExpMin = -87.0f;
inline constexpr float kExpP[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                   4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

inline float expNonPositive(float x) {
  if (!(x >= kExpMin)) return 0.0f;  // also NaN
  // Round to nearest by adding and taking away 1.5 * 2^23 (|x * log2e| < 2^22 here).
  const float t = x * kExpLog2e + 12582912.0f;
  const float n = t - 12582912.0f;
  const float r = x - n * kExpLn2Hi - n * kExpLn2Lo;
  float p = kExpP[0];
  for (int i = 1; i < 6; ++i) p = p * r + kExpP[i];
  p = p * r * r + r + 1.0f;
  const std::int32_t e = (static_cast<std::int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(e);
}

}  // namespace orvane::detail
