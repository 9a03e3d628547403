// AVX2 (with FMA and F16C) level of the fused-op kernels: 8 float lanes.

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "Platform/Array/Cpu/FastKernels.h"
#include "Platform/Array/Detail/math.h"
#include "Platform/Array/dtype.h"

namespace mx::cpu {
namespace {

// Wraps AVX2 intrinsics with 8 float lanes as stateless statics; every load and store is
// unaligned.
struct V {
  using F = __m256;
  static constexpr size_t W = 8;
  static constexpr int kAccVectors = 2;  // 4 rows x 2 vectors of accumulators
  static constexpr size_t kScoreRows = 2;  // 2 rows x 4 keys of accumulators
  static constexpr bool kBf16PairScores = false;

  static F zero() { return _mm256_setzero_ps(); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  // Folds the upper 128 bits onto the lower, then the upper pair onto the lower, then lane 1 onto
  // lane 0.
  static float hmax(F v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
  }
  // Same folding as hmax with additions, so the summation order is fixed.
  static float hsum(F v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }

  // Lane i of the result = the lane sum of v[i], for 8 vectors.
  static F reduceLanes(const F* v) {
    // After two rounds of hadd, each 128-bit half of lo4 holds partial sums of v[0..3] for that
    // half, and hi4 does the same for v[4..7]. Permute 0x20 picks the low halves and 0x31 the high
    // halves, so adding them completes lane i as the total of v[i].
    const F lo4 = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
    const F hi4 = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(lo4, hi4, 0x20), _mm256_permute2f128_ps(lo4, hi4, 0x31));
  }

  // Lanes [g * KB, (g + 1) * KB) of x to dst.
  template <int KB>
  static void storeGroup(float* dst, F x, int g) {
    // Eight keys store the whole vector; four keys store the lower half for g 0 and the upper half
    // otherwise.
    if constexpr (KB == 8) {
      _mm256_storeu_ps(dst, x);
    } else {
      static_assert(KB == 4, "four or eight keys per block");
      _mm_storeu_ps(dst, g == 0 ? _mm256_castps256_ps128(x) : _mm256_extractf128_ps(x, 1));
    }
  }

  // Loads 16 bfloat16 values, two per 32-bit lane. Shifting left 16 makes the lower one (even
  // index) a float, and masking keeps the upper one (odd index) as a float.
  static void loadBf16Pair(const void* base, int64_t i, F& even, F& odd) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(base) + i));
    even = _mm256_castsi256_ps(_mm256_slli_epi32(x, 16));
    odd = _mm256_castsi256_ps(_mm256_and_si256(x, _mm256_set1_epi32(int(0xffff0000u))));
  }

  template <FastType T>
  static F loadAs(const void* base, int64_t i) {
    if constexpr (T == FastType::float32) {
      return _mm256_loadu_ps(static_cast<const float*>(base) + i);
    } else {
      // float16 goes through the F16C conversion, while bfloat16 is widened to 32 bits and shifted
      // into the high half.
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + i));
      if constexpr (T == FastType::float16) return _mm256_cvtph_ps(h);
      else return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
  }

  template <FastType T>
  static void storeAs(void* base, size_t i, F v) {
    if constexpr (T == FastType::float32) {
      _mm256_storeu_ps(static_cast<float*>(base) + i, v);
    } else if constexpr (T == FastType::float16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(base) + i),
                       _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    } else {
      // Round to nearest even; nan keeps a quiet payload.
      const __m256i x = _mm256_castps_si256(v);
      // Adds 0x7fff plus the kept half's low bit, then shifts. For example, 0x3F808000 gives
      // 0x3F80, and 0x3F818000 gives 0x3F82: a tie rounds to even.
      const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(1));
      __m256i r = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(0x7fff)), odd), 16);
      // NaN lanes keep their upper 16 bits with 0x40 set, the top mantissa bit of bfloat16.
      const __m256i qnan = _mm256_or_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(0x40));
      r = _mm256_blendv_epi8(r, qnan, _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
      // Each value is at most 0xffff after the shift, so the saturating pack is exact.
      const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(base) + i), packed);
    }
  }

  // e^x for x <= 0, as detail::exp_nonpositive.
  static F exp(F x) {
    const F lo = _mm256_set1_ps(-87.33654f);
    const F xc = _mm256_max_ps(lo, x);  // nan stays nan
    const F magic = _mm256_set1_ps(12582912.0f);
    // n = round(x * log2 e) by the 1.5 * 2^23 trick.
    const F n = _mm256_sub_ps(_mm256_fmadd_ps(xc, _mm256_set1_ps(1.44269504088896341f), magic), magic);
    // r = x - n * ln 2, with ln 2 split into 0.693359375 and a small negative correction.
    F r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), xc);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    F p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    // y = 1 + r + r^2 * p(r).
    const F y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    const F out = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
    // Lanes where x is below lo are cleared to exactly 0.
    return _mm256_andnot_ps(_mm256_cmp_ps(x, lo, _CMP_LT_OQ), out);
  }
};

#include "Platform/Array/Cpu/X86/FastSimd.inc"

}  // namespace

const FastKernels& fastKernelsAvx2() { return kTable; }

}  // namespace mx::cpu
