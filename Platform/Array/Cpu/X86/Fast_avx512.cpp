// AVX-512 (F, BW, VL, DQ) level of the fused-op kernels: 16 float lanes.

// GCC 12 warns inside its own AVX-512 headers (their undefined pass-through operands).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "Platform/Array/Cpu/FastKernels.h"
#include "Platform/Array/Detail/math.h"
#include "Platform/Array/dtype.h"

namespace mx::cpu {
namespace {

struct V {
  using F = __m512;
  static constexpr size_t W = 16;
  static constexpr int kAccVectors = 4;  // 4 rows x 4 vectors of accumulators
  static constexpr size_t kScoreRows = 4;  // 4 rows x 4 keys of accumulators
  static constexpr bool kBf16PairScores = true;

  static F zero() { return _mm512_setzero_ps(); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static float hmax(F v) { return _mm512_reduce_max_ps(v); }
  static float hsum(F v) {
    __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }

  // Lane i of the result = the lane sum of v[i], for 16 vectors: halves,
  // quarters, pairs and single lanes of four vectors at a time are folded.
  static F reduceLanes(const F* v) {
    // Fed in the order x[i] = v[4 (i % 4) + i / 4], the folds leave x[4m + k] in lane 4k + m.
    auto x = [v](int i) { return v[4 * (i % 4) + i / 4]; };
    F t[8], u[4];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const F a = x(2 * i), b = x(2 * i + 1);
      t[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
      u[i] = _mm512_add_ps(_mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0x88),
                           _mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0xdd));
    const F w0 = _mm512_add_ps(_mm512_shuffle_ps(u[0], u[1], 0x44), _mm512_shuffle_ps(u[0], u[1], 0xee));
    const F w1 = _mm512_add_ps(_mm512_shuffle_ps(u[2], u[3], 0x44), _mm512_shuffle_ps(u[2], u[3], 0xee));
    return _mm512_add_ps(_mm512_shuffle_ps(w0, w1, 0x88), _mm512_shuffle_ps(w0, w1, 0xdd));
  }

  // Lanes [g * KB, (g + 1) * KB) of x to dst.
  template <int KB>
  static void storeGroup(float* dst, F x, int g) {
    if constexpr (KB == 16) {
      _mm512_storeu_ps(dst, x);
    } else if constexpr (KB == 8) {
      _mm256_storeu_ps(dst, g == 0 ? _mm512_castps512_ps256(x) : _mm512_extractf32x8_ps(x, 1));
    } else {
      static_assert(KB == 4, "four, eight or sixteen keys per block");
      switch (g) {
        case 0: _mm_storeu_ps(dst, _mm512_castps512_ps128(x)); break;
        case 1: _mm_storeu_ps(dst, _mm512_extractf32x4_ps(x, 1)); break;
        case 2: _mm_storeu_ps(dst, _mm512_extractf32x4_ps(x, 2)); break;
        default: _mm_storeu_ps(dst, _mm512_extractf32x4_ps(x, 3)); break;
      }
    }
  }

  // 2W bfloat16 values at i: the even ones and the odd ones as floats.
  static void loadBf16Pair(const void* base, int64_t i, F& even, F& odd) {
    const __m512i x = _mm512_loadu_si512(static_cast<const uint16_t*>(base) + i);
    even = _mm512_castsi512_ps(_mm512_slli_epi32(x, 16));
    odd = _mm512_castsi512_ps(_mm512_and_si512(x, _mm512_set1_epi32(int(0xffff0000u))));
  }

  template <FastType T>
  static F loadAs(const void* base, int64_t i) {
    if constexpr (T == FastType::float32) {
      return _mm512_loadu_ps(static_cast<const float*>(base) + i);
    } else {
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(base) + i));
      if constexpr (T == FastType::float16) return _mm512_cvtph_ps(h);
      else return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
  }

  template <FastType T>
  static void storeAs(void* base, size_t i, F v) {
    if constexpr (T == FastType::float32) {
      _mm512_storeu_ps(static_cast<float*>(base) + i, v);
    } else if constexpr (T == FastType::float16) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<uint16_t*>(base) + i),
                          _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    } else {
      // Round to nearest even; nan keeps a quiet payload.
      const __m512i x = _mm512_castps_si512(v);
      const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(x, 16), _mm512_set1_epi32(1));
      __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(x, _mm512_set1_epi32(0x7fff)), odd), 16);
      const __m512i qnan = _mm512_or_si512(_mm512_srli_epi32(x, 16), _mm512_set1_epi32(0x40));
      r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), qnan);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<uint16_t*>(base) + i), _mm512_cvtepi32_epi16(r));
    }
  }

  // e^x for x <= 0, as detail::exp_nonpositive.
  static F exp(F x) {
    const F lo = _mm512_set1_ps(-87.33654f);
    const F xc = _mm512_max_ps(lo, x);  // nan stays nan
    const F magic = _mm512_set1_ps(12582912.0f);
    const F n = _mm512_sub_ps(_mm512_fmadd_ps(xc, _mm512_set1_ps(1.44269504088896341f), magic), magic);
    F r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), xc);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    F p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const F y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    const F out = _mm512_mul_ps(y, _mm512_castsi512_ps(e));
    return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, lo, _CMP_NLT_UQ), out);
  }
};

#include "Platform/Array/Cpu/X86/FastSimd.inc"

}  // namespace

const FastKernels& fastKernelsAvx512() { return kTable; }

}  // namespace mx::cpu
