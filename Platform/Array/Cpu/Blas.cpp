// Dense products on OpenBLAS, one single-threaded call per tile on the worker
// pool. OpenBLAS's own threads spin for a long while after every call; left
// on, they take the cores the pool needs for the element-wise work between
// products, so more threads ran slower.

#include "Platform/Array/Cpu/Blas.h"

#include <cblas.h>

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "Platform/Concurrency/WorkerPool.h"

namespace mx::cpu {

namespace {

// Products below this many multiply-adds stay on the calling thread.
constexpr int64_t kParallelWork = int64_t(1) << 18;
// Smallest tile side along a split dimension.
constexpr int64_t kMinTile = 64;
// Column splits keep tiles a multiple of a cache line of floats wide.
constexpr int64_t kColumnAlign = 16;

void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// One BLAS call on the calling thread; a single row or column goes to gemv.
template <class T>
void call(bool ta, bool tb, int M, int N, int K, T alpha, const T* A, int lda, const T* B, int ldb, T beta, T* C,
          int ldc) {
  constexpr bool f32 = std::is_same_v<T, float>;
  if (M == 1) {
    const int inca = ta ? lda : 1;
    const auto tr = tb ? CblasNoTrans : CblasTrans;
    const int rows = tb ? N : K, cols = tb ? K : N;
    if constexpr (f32) cblas_sgemv(CblasRowMajor, tr, rows, cols, alpha, B, ldb, A, inca, beta, C, 1);
    else cblas_dgemv(CblasRowMajor, tr, rows, cols, alpha, B, ldb, A, inca, beta, C, 1);
    return;
  }
  if (N == 1) {
    const int incb = tb ? 1 : ldb;
    const auto tr = ta ? CblasTrans : CblasNoTrans;
    const int rows = ta ? K : M, cols = ta ? M : K;
    if constexpr (f32) cblas_sgemv(CblasRowMajor, tr, rows, cols, alpha, A, lda, B, incb, beta, C, ldc);
    else cblas_dgemv(CblasRowMajor, tr, rows, cols, alpha, A, lda, B, incb, beta, C, ldc);
    return;
  }
  const auto tra = ta ? CblasTrans : CblasNoTrans;
  const auto trb = tb ? CblasTrans : CblasNoTrans;
  if constexpr (f32) cblas_sgemm(CblasRowMajor, tra, trb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  else cblas_dgemm(CblasRowMajor, tra, trb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

template <class T>
void tiled(bool ta, bool tb, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t lda, const T* B,
           int64_t ldb, T beta, T* C, int64_t ldc) {
  if (M <= 0 || N <= 0) return;
  single_threaded_blas();
  auto& pool = platform::WorkerPool::shared();
  const int64_t threads = static_cast<int64_t>(pool.threadCount());
  int64_t rowTiles = 1, colTiles = 1;
  if (threads > 1 && M * N * std::max<int64_t>(K, 1) >= kParallelWork && !platform::WorkerPool::insideLoop()) {
    // About three tiles per thread along the larger side; the other side is
    // split too only when that leaves threads idle.
    const int64_t target = 3 * threads;
    const bool rowsFirst = M >= N;
    int64_t& first = rowsFirst ? rowTiles : colTiles;
    int64_t& second = rowsFirst ? colTiles : rowTiles;
    first = std::clamp<int64_t>(std::max(M, N) / kMinTile, 1, target);
    if (first < threads) second = std::clamp<int64_t>(std::min(M, N) / kMinTile, 1, ceil_div(target, first));
  }
  if (rowTiles * colTiles == 1) {
    call<T>(ta, tb, int(M), int(N), int(K), alpha, A, int(lda), B, int(ldb), beta, C, int(ldc));
    return;
  }
  const int64_t tileRows = ceil_div(M, rowTiles);
  int64_t tileCols = ceil_div(N, colTiles);
  if (colTiles > 1) tileCols = std::min(N, ceil_div(tileCols, kColumnAlign) * kColumnAlign);
  rowTiles = ceil_div(M, tileRows);
  colTiles = ceil_div(N, tileCols);
  pool.parallelFor(static_cast<size_t>(rowTiles * colTiles), 1, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      const int64_t m0 = int64_t(t) / colTiles * tileRows, n0 = int64_t(t) % colTiles * tileCols;
      const int64_t mt = std::min(tileRows, M - m0), nt = std::min(tileCols, N - n0);
      const T* a = A + (ta ? m0 : m0 * lda);
      const T* b = B + (tb ? n0 * ldb : n0);
      call<T>(ta, tb, int(mt), int(nt), int(K), alpha, a, int(lda), b, int(ldb), beta, C + m0 * ldc + n0, int(ldc));
    }
  });
}

}  // namespace

void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
          const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
  tiled<float>(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, double alpha, const double* A, int64_t lda,
          const double* B, int64_t ldb, double beta, double* C, int64_t ldc) {
  tiled<double>(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace mx::cpu
