#pragma once
// The per-instruction-set inner loops of the fused ops. Internal: the drivers
// in FastOps.cpp split work and pick a table by activeIsaLevel().

#include <cstddef>
#include <cstdint>

namespace mx::cpu {

// Element types the fused kernels read and write directly.
enum class FastType : uint8_t { float32, float16, bfloat16 };

inline size_t fastTypeSize(FastType t) { return t == FastType::float32 ? 4 : 2; }

// Rows of a second stream requested while a kernel walks its own: as it
// reaches its row j it asks for row j of `base` (len elements, row stride ld).
struct Ahead {
  const void* base = nullptr;
  FastType type = FastType::float32;
  int64_t ld = 0;
  size_t len = 0;
};

struct FastKernels {
  void (*toFloat)(const void* src, FastType type, size_t n, float* dst);
  void (*fromFloat)(const float* src, size_t n, void* dst, FastType type);

  // s[r*lds + j] = sum_d q[r*ldq + d] k[j*ldk + d] for r < R, j < n (ldk in elements).
  void (*scores)(const float* q, size_t ldq, size_t R, const void* k, FastType kType, int64_t ldk, size_t n,
                 size_t D, float* s, size_t lds);

  // Lays R query rows [R, D] (row stride D) out in place the way scoresPrepared
  // reads them against keys of kType; scoresPrepared then takes them as q and
  // asks for the first n rows of `ahead` (none when its base is null).
  void (*prepareQueries)(float* q, size_t R, size_t D, FastType kType);
  void (*scoresPrepared)(const float* q, size_t ldq, size_t R, const void* k, FastType kType, int64_t ldk, size_t n,
                         size_t D, float* s, size_t lds, const Ahead& ahead);

  // acc[r*ldacc + d] += sum_j p[r*ldp + j] v[j*ldv + d] for r < R, d < Dv.
  void (*accumulate)(const float* p, size_t ldp, size_t R, const void* v, FastType vType, int64_t ldv, size_t n,
                     size_t Dv, float* acc, size_t ldacc);

  // The largest of x[0, n), nan skipped; -inf when there is none.
  float (*rowMax)(const float* x, size_t n);

  // x[i] = exp(x[i] - m) (m finite); returns the sum.
  float (*expSum)(float* x, size_t n, float m);

  float (*sumSquares)(const float* x, size_t n);

  // x[i] = (x[i] - shift) * a * (w ? w[i] : 1) + (b ? b[i] : 0).
  void (*normalize)(float* x, size_t n, float shift, float a, const float* w, const float* b);
};

const FastKernels& fastKernelsScalar();
const FastKernels& fastKernelsAvx2();
const FastKernels& fastKernelsAvx512();

// The table of the active instruction-set level.
const FastKernels& fastKernels();

}  // namespace mx::cpu
