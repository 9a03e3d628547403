#pragma once
// The per-instruction-set inner loops of the quantized kernels. Internal: the
// driver in Quant.cpp splits work and picks a table by activeIsaLevel().

#include <cstddef>
#include <vector>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/Cpu/Quant.h"

namespace mx::cpu {

struct QuantKernels {
  // Columns of a gemm panel (a multiple of 16).
  size_t panelWidth;

  // dst[0, c1 - c0) = row `row` of w, columns [c0, c1); c0 is a multiple of
  // 16 and c1 is one or w.cols.
  void (*dequantRow)(const QuantMatrix& w, size_t row, size_t c0, size_t c1, float* dst);

  // x rows in the order matvecT reads them: x itself (ld = ldx) or a copy in
  // `buffer` (ld = K).
  const float* (*matvecTInput)(const QuantMatrix& w, const float* x, size_t M, size_t ldx,
                               std::vector<float>& buffer, size_t& ld);

  // w: [N, K]. out[m*ldo + n] = sum_k x[m*ldx + k] w[n, k] for n in [n0, n1), m < M.
  void (*matvecT)(const QuantMatrix& w, const float* x, size_t M, size_t ldx, float* out,
                  size_t ldo, size_t n0, size_t n1);

  // w: [K, N]. out[m*ldo + n] = sum_k x[m*ldx + k] w[k, n] for n in [n0, n1),
  // n0 a multiple of 16.
  void (*matvecN)(const QuantMatrix& w, const float* x, size_t M, size_t ldx, float* out,
                  size_t ldo, size_t n0, size_t n1);

  // c[m*ldc + j] (+)= sum_k a[m*lda + k] panel[k*panelWidth + j], m < M, j < ncols.
  void (*gemmPanel)(const float* a, size_t lda, size_t M, const float* panel, size_t kc,
                    float* c, size_t ldc, size_t ncols, bool accumulate);

  void (*toFloat)(const void* src, FloatType type, size_t n, float* dst);
  void (*fromFloat)(const float* src, size_t n, void* dst, FloatType type);

  // A few x rows (M < 16) against affine 4-bit or 8-bit rows [N, K]; null
  // where a level has none (then matvecT serves). affineInput returns x
  // prepared in `buffer` (per row: K values in the kernel's order, then the
  // K/groupSize group sums), or null when w is not such a matrix;
  // affineMatvecT writes out[m*ldo + n] for n in [n0, n1) from that input.
  const float* (*affineInput)(const QuantMatrix& w, const float* x, size_t M, size_t ldx, std::vector<float>& buffer);
  void (*affineMatvecT)(const QuantMatrix& w, const float* input, size_t M, float* out, size_t ldo, size_t n0,
                        size_t n1);
};

const QuantKernels& quantKernelsScalar();
const QuantKernels& quantKernelsAvx2();
const QuantKernels& quantKernelsAvx512();
// The AVX-512 table with the few-row affine 4-bit and 8-bit products on VNNI
// integer dot products.
const QuantKernels& quantKernelsAvx512Vnni();

// The table of the active instruction-set level.
const QuantKernels& quantKernels();

}  // namespace mx::cpu
