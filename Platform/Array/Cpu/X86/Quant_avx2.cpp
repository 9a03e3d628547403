// AVX2 (with FMA and F16C) level of the quantized kernels: 8 float lanes.

#include <immintrin.h>

#include <cstring>

#include "Platform/Array/Cpu/QuantFormats.h"

namespace mx::cpu {
namespace {

// Eight-lane AVX2 primitives, all static; the kTable returned at the end comes from the included
// QuantSimd.inc, which is compiled after V.
struct V {
  using F = __m256;
  using I = __m256i;
  static constexpr int W = 8;
  static constexpr size_t kGemmRows = 6;  // 6 x 16 tile: 12 accumulators
  static constexpr int kDecodeRows = 2;   // weight rows per step of the affine matvec

  static F zero() { return _mm256_setzero_ps(); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  // Folds the upper 128 bits onto the lower, then lanes 2-3 onto 0-1, then lane 1 onto 0: for
  // lanes holding 1..8 that gives 6 8 10 12, then 16 20, then 36.
  static float hsum(F v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  static void hsum4(F a, F b, F c, F d, float* out) {
    // Two rounds of hadd, which pairs lanes only within each 128-bit half, leave lane j of each
    // half with that half's sum of a, b, c or d; adding the two halves finishes the totals.
    const __m256 ab = _mm256_hadd_ps(a, b), cd = _mm256_hadd_ps(c, d);
    const __m256 s = _mm256_hadd_ps(ab, cd);  // per 128-bit half: a, b, c, d partial sums
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
  }
  static F toFloat(I v) { return _mm256_cvtepi32_ps(v); }
  static F lowNibbleToFloat(I v) { return toFloat(_mm256_and_si256(v, _mm256_set1_epi32(15))); }

  // 8 codes of Bits bits from exactly Bits bytes.
  template <int Bits>
  static I codes(const uint8_t* p) {
    using T = quant::CodeTables<8, Bits>;
    // u holds 8 bytes, so Bits must not exceed 8; only Bits bytes are read and the rest of u stays
    // zero.
    long long u = 0;
    std::memcpy(&u, p, Bits);
    // Both halves get the bytes because shuffle_epi8 selects only within its own 128-bit half; the
    // final mask keeps Bits bits, 7 for Bits = 3.
    const __m256i b = _mm256_broadcastsi128_si256(_mm_cvtsi64_si128(u));
    const __m256i v = _mm256_shuffle_epi8(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(T::kShuffle.data())));
    const __m256i s = _mm256_srlv_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(T::kShift.data())));
    return _mm256_and_si256(s, _mm256_set1_epi32((1 << Bits) - 1));
  }

  // 8 bytes, one per lane.
  static I widenBytes(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static I andBits(I v, int mask) { return _mm256_and_si256(v, _mm256_set1_epi32(mask)); }
  static I shiftRight(I v, int n) { return _mm256_srli_epi32(v, n); }

  // Magnitude from the low three bits, sign from bit 3.
  static F fp4(I codes) {
    // The permute reads only the low three bits of each code, and the shift by 28 puts bit 3 on
    // the float sign bit while the mask drops the rest: code 10 gives minus kFp4Values[2].
    const __m256 mag = _mm256_permutevar8x32_ps(_mm256_loadu_ps(quant::kFp4Values), codes);
    const __m256i sign = _mm256_and_si256(_mm256_slli_epi32(codes, 28), _mm256_set1_epi32(int(0x80000000u)));
    return _mm256_xor_ps(mag, _mm256_castsi256_ps(sign));
  }

  static F fp8Scaled(const uint8_t* p) {
    // Each E4M3 byte becomes a float16 pattern: sign to bit 15, exponent and mantissa to bits
    // 7-14. The float16 bias is 8 larger, so each result is the value times 2^-8: 0x38 (1.0)
    // becomes 0x1C00, which is 2^-8.
    const __m128i b = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m128i sign = _mm_slli_epi16(_mm_and_si128(b, _mm_set1_epi16(0x80)), 8);
    const __m128i mag = _mm_slli_epi16(_mm_and_si128(b, _mm_set1_epi16(0x7f)), 7);
    const __m256 v = _mm256_cvtph_ps(_mm_or_si128(sign, mag));
    // 0x7f and 0xff are NaN in E4M3.
    const __m256i nan = _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(mag, _mm_set1_epi16(0x7f << 7)));
    // The compare on the magnitude catches NaN codes of both signs; its lanes are sign-extended to
    // 32 bits because blendv picks by each 32-bit lane's top bit.
    return _mm256_blendv_ps(v, _mm256_set1_ps(__builtin_nanf("")), _mm256_castsi256_ps(nan));
  }

  static float dot(const float* a, const float* b, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    // Eight lane partials and then a scalar tail, so the order of additions, and so possibly the
    // rounding, differs from a plain sequential loop.
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    float s = hsum(acc);
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
  }

  static void loadFloats(const void* src, FloatType t, size_t offset, size_t n, float* dst) {
    size_t i = 0;
    switch (t) {
      case FloatType::float32:
        std::memcpy(dst, static_cast<const float*>(src) + offset, n * 4);
        return;
      case FloatType::float16: {
        const uint16_t* s = static_cast<const uint16_t*>(src) + offset;
        for (; i + 8 <= n; i += 8)
          _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
        for (; i < n; ++i) dst[i] = _cvtsh_ss(s[i]);
        return;
      }
      case FloatType::bfloat16: {
        const uint16_t* s = static_cast<const uint16_t*>(src) + offset;
        for (; i + 8 <= n; i += 8) {
          const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
          // bfloat16 is the upper half of a float32, so the 16-bit shift converts exactly.
          _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)));
        }
        for (; i < n; ++i) dst[i] = quant::bf16ToFloat(s[i]);
        return;
      }
    }
  }

  static void storeFloats(const float* src, size_t n, void* dst, FloatType t) {
    size_t i = 0;
    switch (t) {
      case FloatType::float32:
        std::memcpy(dst, src, n * 4);
        return;
      case FloatType::float16: {
        uint16_t* d = static_cast<uint16_t*>(dst);
        for (; i + 8 <= n; i += 8)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                           _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        for (; i < n; ++i) d[i] = quant::floatToF16(src[i]);
        return;
      }
      case FloatType::bfloat16: {
        uint16_t* d = static_cast<uint16_t*>(dst);
        for (; i + 8 <= n; i += 8) {
          // Round to nearest even on the upper half; NaN stays a quiet NaN.
          const __m256i u = _mm256_castps_si256(_mm256_loadu_ps(src + i));
          const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
          // Adding 0x7fff plus the kept low bit rounds ties to even: upper half 0x3F80 with lower
          // 0x8000 stays 0x3F80, while 0x3F81 with 0x8000 carries to 0x3F82.
          __m256i r = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7fff))), 16);
          // Once the sign is cleared a signed compare suffices; only NaN patterns exceed
          // 0x7f800000, infinity equals it.
          const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)),
                                                 _mm256_set1_epi32(0x7f800000));
          // NaNs are truncated and get 0x40, the top bfloat16 mantissa bit, so a payload held only
          // in the dropped low bits cannot turn into infinity.
          r = _mm256_blendv_epi8(r, _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40)), nan);
          // Every lane is at most 0xFFFF, so the saturating pack never clamps, and packing the low
          // half then the high half keeps the eight results in order.
          const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), packed);
        }
        for (; i < n; ++i) d[i] = quant::floatToBf16(src[i]);
        return;
      }
    }
  }
};

}  // namespace
}  // namespace mx::cpu

#include "Platform/Array/Cpu/X86/QuantSimd.inc"

namespace mx::cpu {
const QuantKernels& quantKernelsAvx2() { return kTable; }
}  // namespace mx::cpu
