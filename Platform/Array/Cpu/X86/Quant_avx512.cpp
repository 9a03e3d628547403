// AVX-512 (F, BW, VL, DQ) level of the quantized kernels: 16 float lanes.

// GCC 12 warns inside its own AVX-512 headers (their undefined pass-through operands).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstring>

#include "Platform/Array/Cpu/QuantFormats.h"

namespace mx::cpu {
namespace {

// Sixteen-lane AVX-512 primitives with the same static interface, again used by the included
// QuantSimd.inc whose kTable is returned at the end.
struct V {
  using F = __m512;
  using I = __m512i;
  static constexpr int W = 16;
  static constexpr size_t kGemmRows = 8;  // 8 x 32 tile: 16 accumulators
  static constexpr int kDecodeRows = 4;   // weight rows per step of the affine matvec

  static F zero() { return _mm512_setzero_ps(); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static float hsum(F v) { return _mm512_reduce_add_ps(v); }
  // out[0..3] = the lane sums of a, b, c and d.
  static void hsum4(F a, F b, F c, F d, float* out) {
    // 128-bit quarters: [a0+a2, a1+a3, b0+b2, b1+b3] and the same of c, d.
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xee));
    // One quarter per vector: [a, b, c, d], four partial sums each.
    __m512 s = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xdd));
    // Each quarter now holds four partial sums of one vector; swapping 64-bit pairs and then
    // adjacent lanes, with an add after each, leaves that vector's total in all four lanes of its
    // quarter.
    s = _mm512_add_ps(s, _mm512_permute_ps(s, 0x4e));
    s = _mm512_add_ps(s, _mm512_permute_ps(s, 0xb1));
    // Lanes 0, 4, 8 and 12 carry the totals of a, b, c and d; they are moved to the low 128 bits
    // for the store.
    const __m512 picked = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), s);
    _mm_storeu_ps(out, _mm512_castps512_ps128(picked));
  }
  static F toFloat(I v) { return _mm512_cvtepi32_ps(v); }
  // float(v & 15): the permute reads only the low four bits of each index.
  static F lowNibbleToFloat(I v) { return _mm512_permutexvar_ps(v, _mm512_loadu_ps(kSmallIntegers)); }
  // Index table for lowNibbleToFloat: lane k holds float(k).
  static constexpr float kSmallIntegers[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

  // 16 codes of Bits bits from exactly 2*Bits bytes.
  template <int Bits>
  static I codes(const uint8_t* p) {
    using T = quant::CodeTables<16, Bits>;
    // Only 2*Bits bytes are read: 16 for Bits 8, 8 for Bits 4, 4 for Bits 2, and for other widths
    // a byte-masked load, e.g. Bits 3 gives mask 0x3f, six bytes, with nothing past them touched.
    __m128i raw;
    if constexpr (Bits == 8) {
      raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (Bits == 4) {
      raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (Bits == 2) {
      int u;
      std::memcpy(&u, p, 4);
      raw = _mm_cvtsi32_si128(u);
    } else {
      raw = _mm_maskz_loadu_epi8(__mmask16((1u << (2 * Bits)) - 1), p);
    }
    // Copied to all four 128-bit quarters because shuffle_epi8 selects only within each quarter;
    // kShuffle and kShift then align each lane's code before the mask keeps its low Bits bits.
    const __m512i b = _mm512_broadcast_i32x4(raw);
    const __m512i v = _mm512_shuffle_epi8(b, _mm512_loadu_si512(T::kShuffle.data()));
    const __m512i s = _mm512_srlv_epi32(v, _mm512_loadu_si512(T::kShift.data()));
    return _mm512_and_si512(s, _mm512_set1_epi32((1 << Bits) - 1));
  }

  // 16 bytes, one per lane.
  static I widenBytes(const uint8_t* p) {
    // Reads exactly 16 bytes and zero-extends each to a 32-bit lane.
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static I andBits(I v, int mask) { return _mm512_and_si512(v, _mm512_set1_epi32(mask)); }
  static I shiftRight(I v, int n) { return _mm512_srli_epi32(v, unsigned(n)); }

  // The permute indexes all 16 loaded floats by the low four bits of each code, so the table
  // supplies the sign as well, unlike the AVX2 level which takes it from bit 3.
  static F fp4(I codes) { return _mm512_permutexvar_ps(codes, _mm512_loadu_ps(quant::kFp4Values)); }

  // 16 E4M3 bytes -> value * 2^-8 through the float16 pattern (sign << 8 | magnitude << 7).
  static F fp8Scaled(const uint8_t* p) {
    // Same float16 rebuilding as the AVX2 level: byte 0xb8 (-1.0) becomes 0x9C00, which is -2^-8.
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i sign = _mm256_slli_epi16(_mm256_and_si256(b, _mm256_set1_epi16(0x80)), 8);
    const __m256i mag = _mm256_slli_epi16(_mm256_and_si256(b, _mm256_set1_epi16(0x7f)), 7);
    const __m512 v = _mm512_cvtph_ps(_mm256_or_si256(sign, mag));
    // 0x7f and 0xff are NaN in E4M3.
    const __mmask16 nan = _mm256_cmpeq_epi16_mask(mag, _mm256_set1_epi16(0x7f << 7));
    // The mask compare yields one bit per lane directly, so no widening is needed before the
    // masked move puts NaN in those lanes.
    return _mm512_mask_mov_ps(v, nan, _mm512_set1_ps(__builtin_nanf("")));
  }

  static float dot(const float* a, const float* b, size_t n) {
    __m512 acc = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
    if (i < n) {
      // The tail is a single masked step: for n = 20, i = 16 and m = 0xf; the zeroed lanes add
      // nothing, so no scalar loop is needed, and n - i < 16 keeps the shift in range.
      const __mmask16 m = __mmask16((1u << (n - i)) - 1);
      acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc);
    }
    return _mm512_reduce_add_ps(acc);
  }

  // Same contract as the AVX2 level, with 16-value vector steps before the scalar tail.
  static void loadFloats(const void* src, FloatType t, size_t offset, size_t n, float* dst) {
    size_t i = 0;
    switch (t) {
      case FloatType::float32:
        std::memcpy(dst, static_cast<const float*>(src) + offset, n * 4);
        return;
      case FloatType::float16: {
        const uint16_t* s = static_cast<const uint16_t*>(src) + offset;
        for (; i + 16 <= n; i += 16)
          _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))));
        for (; i < n; ++i) dst[i] = _cvtsh_ss(s[i]);
        return;
      }
      case FloatType::bfloat16: {
        const uint16_t* s = static_cast<const uint16_t*>(src) + offset;
        for (; i + 16 <= n; i += 16) {
          const __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
          // Exact bfloat16 widening by placing the 16 bits at the top of each float.
          _mm512_storeu_ps(dst + i, _mm512_castsi512_ps(_mm512_slli_epi32(v, 16)));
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
        for (; i + 16 <= n; i += 16)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                              _mm512_cvtps_ph(_mm512_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        for (; i < n; ++i) d[i] = quant::floatToF16(src[i]);
        return;
      }
      case FloatType::bfloat16: {
        uint16_t* d = static_cast<uint16_t*>(dst);
        for (; i + 16 <= n; i += 16) {
          const __m512i u = _mm512_castps_si512(_mm512_loadu_ps(src + i));
          // Same ties-to-even rounding and NaN handling as the AVX2 level, with mask registers in
          // place of blends.
          const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
          __m512i r = _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7fff))), 16);
          // Unsigned compare on the sign-cleared pattern: only NaN patterns exceed the infinity
          // pattern.
          const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(u, _mm512_set1_epi32(0x7fffffff)),
                                                       _mm512_set1_epi32(0x7f800000));
          r = _mm512_mask_mov_epi32(r, nan, _mm512_or_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x40)));
          // Truncating each 32-bit lane to its low word is exact because every lane is at most
          // 0xFFFF, and it keeps lane order with no cross-half fix-up.
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm512_cvtepi32_epi16(r));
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
const QuantKernels& quantKernelsAvx512() { return kTable; }
}  // namespace mx::cpu
