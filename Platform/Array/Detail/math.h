#pragma once
// Scalar math written so the compiler vectorises it. Internal to the array library.

#include <bit>
#include <cstdint>

namespace mx::detail {

// e^x for x <= 88 (softmax and friends feed x - max <= 0): Cody-Waite range
// reduction to r in [-ln2/2, ln2/2] and a degree-6 polynomial (about 1 ulp).
// Below -87.3 the result is 0; nan stays nan.
inline float exp_nonpositive(float x) {
  const float lo = -87.33654f;
  float xc = x > lo ? x : lo;  // nan -> lo, fixed up at the end
  xc = xc > 88.0f ? 88.0f : xc;
  float n = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // round to nearest
  float r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  float y = p * r * r + r + 1.0f;
  int32_t e = static_cast<int32_t>(n) + 127;
  float scale = std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
  // Integer masks instead of float selects keep the loop vectorisable.
  uint32_t bits = std::bit_cast<uint32_t>(y * scale);
  bits &= x < lo ? 0u : 0xffffffffu;
  bits |= x != x ? 0x7fc00000u : 0u;
  return std::bit_cast<float>(bits);
}

}  // namespace mx::detail
