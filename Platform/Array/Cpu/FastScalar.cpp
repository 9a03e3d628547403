// Scalar level of the fused-op kernels: the reference the vector levels are tested against.

#include <cmath>
#include <limits>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/Cpu/FastKernels.h"
#include "Platform/Array/dtype.h"

namespace mx::cpu {
namespace {

// Converts element i of p, counted in elements of type t rather than bytes, to float; a value
// outside the three enumerators yields 0.
inline float load(const void* p, FastType t, int64_t i) {
  switch (t) {
    case FastType::float32: return static_cast<const float*>(p)[i];
    case FastType::float16: return float16_t::to_float(static_cast<const uint16_t*>(p)[i]);
    case FastType::bfloat16: return bfloat16_t::to_float(static_cast<const uint16_t*>(p)[i]);
  }
  return 0.0f;
}

void toFloat(const void* src, FastType type, size_t n, float* dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = load(src, type, int64_t(i));
}

void fromFloat(const float* src, size_t n, void* dst, FastType type) {
  switch (type) {
    case FastType::float32:
      for (size_t i = 0; i < n; ++i) static_cast<float*>(dst)[i] = src[i];
      break;
    case FastType::float16:
      for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(dst)[i] = float16_t::from_float(src[i]);
      break;
    case FastType::bfloat16:
      for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(dst)[i] = bfloat16_t::from_float(src[i]);
      break;
  }
}

// Plain triple loop: each key element is converted again for every query row, so R rows cost R
// conversions of every key.
void scores(const float* q, size_t ldq, size_t R, const void* k, FastType kType, int64_t ldk, size_t n, size_t D,
            float* s, size_t lds) {
  for (size_t r = 0; r < R; ++r)
    for (size_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (size_t d = 0; d < D; ++d) acc += q[r * ldq + d] * load(k, kType, int64_t(j) * ldk + int64_t(d));
      s[r * lds + j] = acc;
    }
}

void accumulate(const float* p, size_t ldp, size_t R, const void* v, FastType vType, int64_t ldv, size_t n,
                size_t Dv, float* acc, size_t ldacc) {
  for (size_t r = 0; r < R; ++r)
    for (size_t j = 0; j < n; ++j) {
      const float w = p[r * ldp + j];
      for (size_t d = 0; d < Dv; ++d) acc[r * ldacc + d] += w * load(v, vType, int64_t(j) * ldv + int64_t(d));
    }
}

// Does nothing because the scalar scoresPrepared reads queries in the same plain row layout as
// scores.
void prepareQueries(float*, size_t, size_t, FastType) {}

// A nan never compares greater than m, so it is skipped; {nan, 2, -1} gives 2, and an empty or
// all-nan row gives -inf.
float rowMax(const float* x, size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// Ignores the Ahead rows and computes exactly what scores computes.
void scoresPrepared(const float* q, size_t ldq, size_t R, const void* k, FastType kType, int64_t ldk, size_t n,
                 size_t D, float* s, size_t lds, const Ahead&) {
  scores(q, ldq, R, k, kType, ldk, n, D, s, lds);
}

// With m the row maximum every term is at most 1: x = {1, 3}, m = 3 becomes {0.135, 1} and returns
// about 1.135.
float expSum(float* x, size_t n, float m) {
  float total = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - m);
    total += x[i];
  }
  return total;
}

float sumSquares(const float* x, size_t n) {
  float total = 0.0f;
  for (size_t i = 0; i < n; ++i) total += x[i] * x[i];
  return total;
}

// The steps run in a fixed order (subtract, scale, weight, add): x = 5, shift 2, a 0.5, w 2, b 1
// gives 4.
void normalize(float* x, size_t n, float shift, float a, const float* w, const float* b) {
  for (size_t i = 0; i < n; ++i) {
    float y = (x[i] - shift) * a;
    if (w) y *= w[i];
    if (b) y += b[i];
    x[i] = y;
  }
}

}  // namespace

const FastKernels& fastKernelsScalar() {
  // Aggregate initialisation is positional, so this order has to match the member order of
  // FastKernels.
  static const FastKernels table{toFloat,    fromFloat, scores, prepareQueries, scoresPrepared,
                                 accumulate, rowMax,    expSum, sumSquares,     normalize};
  return table;
}

const FastKernels& fastKernels() {
  // Reads the active level on every call; the scalar case and any value outside the enum fall
  // through to the scalar table.
  switch (activeIsaLevel()) {
    case IsaLevel::avx512: return fastKernelsAvx512();
    case IsaLevel::avx2: return fastKernelsAvx2();
    case IsaLevel::scalar: break;
  }
  return fastKernelsScalar();
}

}  // namespace mx::cpu
