#pragma once
// Scalar element formats of the quantized kernels: float16/bfloat16 bit
// patterns, FP4 E2M1, FP8 E4M3 and the E8M0 power-of-two scale. Internal.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Platform/Array/Cpu/Quant.h"

namespace mx::cpu::quant {

inline float bitsToFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t floatToBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float bf16ToFloat(uint16_t h) { return bitsToFloat(uint32_t(h) << 16); }
inline uint16_t floatToBf16(float f) {
  uint32_t u = floatToBits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x40);  // quiet NaN
  u += 0x7fffu + ((u >> 16) & 1);  // round to nearest even
  return uint16_t(u >> 16);
}

inline float f16ToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  if (exp == 0) {
    const float v = float(mant) * 0x1p-24f;  // subnormal (or zero)
    return sign ? -v : v;
  }
  if (exp == 31) return bitsToFloat(sign | 0x7f800000u | (mant << 13));
  return bitsToFloat(sign | ((exp + 112) << 23) | (mant << 13));
}
inline uint16_t floatToF16(float f) {
  const uint32_t u = floatToBits(f);
  const uint16_t sign = uint16_t((u >> 16) & 0x8000);
  const uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return uint16_t(sign | 0x7e00);  // NaN
  if (a >= 0x477ff000u) return uint16_t(sign | 0x7c00);  // rounds to infinity (>= 65520)
  if (a < 0x38800000u) {                                 // below 2^-14: subnormal half
    const float v = bitsToFloat(a) * 0x1p24f;            // exact scaling
    return uint16_t(sign | uint16_t(std::nearbyint(v)));
  }
  uint32_t r = a + 0xfffu + ((a >> 13) & 1);  // round to nearest even at bit 13
  return uint16_t(sign | uint16_t((r - (112u << 23)) >> 13));
}

inline float loadFloat(const void* p, FloatType t, size_t i) {
  switch (t) {
    case FloatType::float32: return static_cast<const float*>(p)[i];
    case FloatType::float16: return f16ToFloat(static_cast<const uint16_t*>(p)[i]);
    case FloatType::bfloat16: return bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
  }
  return 0.0f;
}
inline void storeFloat(void* p, FloatType t, size_t i, float v) {
  switch (t) {
    case FloatType::float32: static_cast<float*>(p)[i] = v; break;
    case FloatType::float16: static_cast<uint16_t*>(p)[i] = floatToF16(v); break;
    case FloatType::bfloat16: static_cast<uint16_t*>(p)[i] = floatToBf16(v); break;
  }
}

// E2M1: magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6; bit 3 is the sign.
inline constexpr float kFp4Values[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                         -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// Nearest E2M1 code, ties to the even code, saturating at 6; NaN gives 0.
inline uint8_t floatToFp4(float v) {
  const float a = std::fabs(v);
  uint8_t code;
  if (!(a > 0.25f)) code = 0;  // also NaN
  else if (a < 0.75f) code = 1;
  else if (a <= 1.25f) code = 2;
  else if (a < 1.75f) code = 3;
  else if (a <= 2.5f) code = 4;
  else if (a < 3.5f) code = 5;
  else if (a <= 5.0f) code = 6;
  else code = 7;
  return (code != 0 && std::signbit(v)) ? uint8_t(code | 8) : code;
}

// E4M3 (no infinities; 0x7f and 0xff are NaN): bias 7, subnormals m * 2^-9.
inline float fp8ToFloat(uint8_t b) {
  const uint32_t sign = uint32_t(b & 0x80) << 24, e = (b >> 3) & 0xf, m = b & 7;
  if ((b & 0x7f) == 0x7f) return bitsToFloat(sign | 0x7fc00000u);
  if (e == 0) return bitsToFloat(sign | floatToBits(float(m) * 0x1p-9f));
  return bitsToFloat(sign | ((e + 120) << 23) | (m << 20));
}

// Nearest E4M3 value, ties to even, saturating at 448; NaN gives 0.
inline uint8_t floatToFp8(float v) {
  float a = std::fabs(v);
  uint8_t code;
  if (!(a > 0.0f)) {
    code = 0;
  } else if (a >= 448.0f) {
    code = 0x7e;
  } else if (a < 0x1p-6f) {
    code = uint8_t(std::nearbyint(a * 0x1p9f));  // 8 becomes the smallest normal 0x08
  } else {
    int e;
    const float m = std::frexp(a, &e);  // a = m 2^e, m in [0.5, 1)
    int mant = int(std::nearbyint((m * 2.0f - 1.0f) * 8.0f));
    int exp = e - 1 + 7;
    if (mant == 8) {
      mant = 0;
      ++exp;
    }
    code = exp > 15 || (exp == 15 && mant == 7) ? uint8_t(0x7e) : uint8_t((exp << 3) | mant);
  }
  return (code != 0 && std::signbit(v)) ? uint8_t(code | 0x80) : code;
}

// E8M0: 2^(s - 127); 255 is NaN.
inline float e8m0ToFloat(uint8_t s) {
  if (s == 255) return NAN;
  if (s == 0) return 0x1p-127f;
  return bitsToFloat(uint32_t(s) << 23);
}

// Smallest E8M0 value >= x (x >= 0); 0 for x == 0 (all-zero group), NaN gives 254.
inline uint8_t e8m0Ceil(float x) {
  if (!(x > 0.0f)) return std::isnan(x) ? 254 : 0;
  if (std::isinf(x)) return 254;
  int e;
  const float m = std::frexp(x, &e);  // x = m 2^e
  int p = (m == 0.5f) ? e - 1 : e;    // ceil(log2 x)
  p += 127;
  return uint8_t(p < 0 ? 0 : (p > 254 ? 254 : p));
}

// Code i (of `bits`) in a packed little-endian row.
inline uint32_t extractCode(const uint32_t* row, size_t i, int bits) {
  const size_t bit = i * size_t(bits);
  const size_t word = bit >> 5, shift = bit & 31;
  uint64_t v = row[word] >> shift;
  if (shift + size_t(bits) > 32) v |= uint64_t(row[word + 1]) << (32 - shift);
  return uint32_t(v) & ((1u << bits) - 1);
}

// Byte shuffle and shift tables that move code i of a W-code chunk into
// 32-bit lane i (shuffles work within 128-bit lanes, the source is broadcast).
template <int W, int Bits>
struct CodeTables {
  static constexpr std::array<int8_t, W * 4> shuffle() {
    std::array<int8_t, W * 4> t{};
    for (int i = 0; i < W; ++i) {
      const int bit = i * Bits, byte = bit / 8;
      t[i * 4 + 0] = int8_t(byte);
      t[i * 4 + 1] = (bit % 8) + Bits > 8 ? int8_t(byte + 1) : int8_t(-128);
      t[i * 4 + 2] = int8_t(-128);
      t[i * 4 + 3] = int8_t(-128);
    }
    return t;
  }
  static constexpr std::array<int32_t, W> shifts() {
    std::array<int32_t, W> t{};
    for (int i = 0; i < W; ++i) t[i] = (i * Bits) % 8;
    return t;
  }
  static constexpr std::array<int8_t, W * 4> kShuffle = shuffle();
  static constexpr std::array<int32_t, W> kShift = shifts();
};

}  // namespace mx::cpu::quant
