#pragma once
// The one way the array library runs a dense BLAS product.
//
// OpenBLAS runs single-threaded (its own threads would spin between calls and
// fight the worker pool); a large product is split into tiles of output rows
// or columns that run as separate single-threaded calls on the worker pool.
// Called from inside a pool task, the tiles run inline on that thread.

#include <cstdint>

namespace mx::cpu {

// C[M, N] = alpha * op(A) @ op(B) + beta * C, all row-major. op(A) is
// A [M, K] with row step lda, or with transA A stored [K, M]; op(B) is
// B [K, N] with row step ldb, or with transB B stored [N, K]. M, N and K
// each fit an int. beta == 0 ignores what C held.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
          const float* B, int64_t ldb, float beta, float* C, int64_t ldc);
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, double alpha, const double* A, int64_t lda,
          const double* B, int64_t ldb, double beta, double* C, int64_t ldc);

}  // namespace mx::cpu
