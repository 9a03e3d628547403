/*
 * AVX2 forms of the row kernels. Each walks the row in blocks of 8 lanes (or four such blocks at a
 * time) and finishes the remainder with a scalar loop. argmax and max keep four independent
 * running-best vectors and reduce them lane by lane at the end. The exp kernels share exp256, a
 * vectorized exponential that yields 0 for NaN and for arguments below kExpMin. sumExpRowAvx2
 * widens its results to double before accumulating.
 */
#include <immintrin.h>

#include <limits>

#include "Libraries/OrvaneCommon/Generation/Detail/SamplerExp.h"
#include "Libraries/OrvaneCommon/Generation/Detail/SamplerKernels.h"

namespace orvane::detail {

namespace {

// The first index of the largest of 8 lanes (values, indices).
std::uint32_t reduceArgmax(__m256 values, __m256i indices, float& bestOut) {
  // Spilling both vectors to arrays lets the 8 lanes be compared in scalar code; the aligned
  // stores need the alignas(32).
  alignas(32) float v[8];
  alignas(32) std::uint32_t idx[8];
  _mm256_store_ps(v, values);
  _mm256_store_si256(reinterpret_cast<__m256i*>(idx), indices);
  float best = v[0];
  std::uint32_t index = idx[0];
  for (int j = 1; j < 8; ++j) {
    // Ties go to the smaller index, so among lanes holding equal values the earliest position in
    // the row wins, as in the scalar first-largest rule.
    if (v[j] > best || (v[j] == best && idx[j] < index)) {
      best = v[j];
      index = idx[j];
    }
  }
  bestOut = best;
  return index;
}

inline __m256 exp256(__m256 x) {
  // An ordered compare is false for NaN, so this mask zeroes NaN lanes as well as those below
  // kExpMin; the clamp on the next line keeps the later steps finite for those lanes.
  const __m256 valid = _mm256_cmp_ps(x, _mm256_set1_ps(kExpMin), _CMP_GE_OQ);
  x = _mm256_max_ps(x, _mm256_set1_ps(kExpMin));
  // Range reduction: n is the integer nearest x times kExpLog2e, and r is x minus n times the ln 2
  // constant, subtracted in two parts (Hi then Lo) to keep precision.
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kExpLog2e)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpLn2Hi), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpLn2Lo), r);
  __m256 p = _mm256_set1_ps(kExpP[0]);
  // Horner evaluation of the kExpP polynomial in r; the next line then forms 1 + r + p·r·r.
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP[i]));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Adding the float exponent bias 127 to n and shifting it into the exponent field builds the
  // float 2^n, which scales the polynomial.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e)), valid);
}

}  // namespace

std::uint32_t argmaxRowAvx2(const float* x, std::size_t n) {
  const float negInf = -std::numeric_limits<float>::infinity();
  std::size_t i = 0;
  float best = negInf;
  std::uint32_t index = 0;
  // Below 32 entries the vector block is skipped and only the scalar tail runs.
  if (n >= 32) {
    // Four independent lane sets hide the compare latency.
    __m256 b0 = _mm256_set1_ps(negInf), b1 = b0, b2 = b0, b3 = b0;
    __m256i i0 = _mm256_setzero_si256(), i1 = i0, i2 = i0, i3 = i0;
    // cur holds the row indices of v0's lanes, c1 to c3 those of the next three blocks; the set
    // advances by 32 per iteration.
    __m256i cur = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i step8 = _mm256_set1_epi32(8);
    for (; i + 32 <= n; i += 32) {
      const __m256 v0 = _mm256_loadu_ps(x + i), v1 = _mm256_loadu_ps(x + i + 8);
      const __m256 v2 = _mm256_loadu_ps(x + i + 16), v3 = _mm256_loadu_ps(x + i + 24);
      const __m256i c1 = _mm256_add_epi32(cur, step8), c2 = _mm256_add_epi32(c1, step8);
      const __m256i c3 = _mm256_add_epi32(c2, step8);
      // Strict greater-than with an ordered compare: NaN never replaces a best, and an equal later
      // value leaves the earlier index in place.
      const __m256 g0 = _mm256_cmp_ps(v0, b0, _CMP_GT_OQ), g1 = _mm256_cmp_ps(v1, b1, _CMP_GT_OQ);
      const __m256 g2 = _mm256_cmp_ps(v2, b2, _CMP_GT_OQ), g3 = _mm256_cmp_ps(v3, b3, _CMP_GT_OQ);
      b0 = _mm256_blendv_ps(b0, v0, g0);
      b1 = _mm256_blendv_ps(b1, v1, g1);
      b2 = _mm256_blendv_ps(b2, v2, g2);
      b3 = _mm256_blendv_ps(b3, v3, g3);
      i0 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(i0), _mm256_castsi256_ps(cur), g0));
      i1 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(i1), _mm256_castsi256_ps(c1), g1));
      i2 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(i2), _mm256_castsi256_ps(c2), g2));
      i3 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(i3), _mm256_castsi256_ps(c3), g3));
      cur = _mm256_add_epi32(c3, step8);
    }
    float v[4];
    std::uint32_t idx[4] = {reduceArgmax(b0, i0, v[0]), reduceArgmax(b1, i1, v[1]), reduceArgmax(b2, i2, v[2]),
                            reduceArgmax(b3, i3, v[3])};
    for (int j = 0; j < 4; ++j) {
      // Each lane set's winner is merged under the lower-index tie rule; lanes that never moved
      // hold -inf with index 0 and cannot displace a finite best.
      if (v[j] > best || (v[j] == best && v[j] > negInf && idx[j] < index)) {
        best = v[j];
        index = idx[j];
      }
    }
  }
  // Tail entries replace the best only when strictly larger; a row that is all NaN or -inf returns
  // index 0.
  for (; i < n; ++i) {
    if (x[i] > best) {
      best = x[i];
      index = static_cast<std::uint32_t>(i);
    }
  }
  return index;
}

float maxRowAvx2(const float* x, std::size_t n) {
  const float negInf = -std::numeric_limits<float>::infinity();
  std::size_t i = 0;
  float best = negInf;
  if (n >= 32) {
    // max_ps(v, b) keeps b when v is NaN.
    __m256 b0 = _mm256_set1_ps(negInf), b1 = b0, b2 = b0, b3 = b0;
    for (; i + 32 <= n; i += 32) {
      b0 = _mm256_max_ps(_mm256_loadu_ps(x + i), b0);
      b1 = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), b1);
      b2 = _mm256_max_ps(_mm256_loadu_ps(x + i + 16), b2);
      b3 = _mm256_max_ps(_mm256_loadu_ps(x + i + 24), b3);
    }
    alignas(32) float v[8];
    _mm256_store_ps(v, _mm256_max_ps(_mm256_max_ps(b0, b1), _mm256_max_ps(b2, b3)));
    // The combined vector holds no NaN, so a plain scan of its 8 lanes gives the block maximum.
    for (float f : v)
      if (f > best) best = f;
  }
  for (; i < n; ++i)
    if (x[i] > best) best = x[i];
  return best;
}

double sumExpRowAvx2(const float* x, std::size_t n, float shift, float scale) {
  const __m256 s = _mm256_set1_ps(shift), k = _mm256_set1_ps(scale);
  // Each 8-float result is split into two halves widened to double, so the running sums carry
  // double precision; the two accumulators are added only at the end.
  __m256d acc0 = _mm256_setzero_pd(), acc1 = acc0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp256(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), s), k));
    acc0 = _mm256_add_pd(acc0, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
    acc1 = _mm256_add_pd(acc1, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
  }
  alignas(32) double parts[4];
  _mm256_store_pd(parts, _mm256_add_pd(acc0, acc1));
  double total = parts[0] + parts[1] + parts[2] + parts[3];
  // The remainder uses the scalar exponential from SamplerExp.h, not exp256.
  for (; i < n; ++i) total += expNonPositive((x[i] - shift) * scale);
  return total;
}

void expRowAvx2(const float* x, std::size_t n, float shift, float scale, float* out) {
  const __m256 s = _mm256_set1_ps(shift), k = _mm256_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, exp256(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), s), k)));
  for (; i < n; ++i) out[i] = expNonPositive((x[i] - shift) * scale);
}

}  // namespace orvane::detail
