/*
 * Checks mx::cpu::gemm against a double-precision triple loop over odd-sized products. Every
 * transpose combination is covered, with padded leading dimensions and nonzero alpha and beta. The
 * same check also runs with gemm called from inside a WorkerPool task. A separate test makes sure
 * beta == 0 ignores NaN already stored in C.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/Blas.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {

struct GemmCase {
  // C is M x N and K is the inner dimension.
  int64_t M, N, K;
};

// Odd sizes so tiles never divide evenly; single rows and columns take the
// gemv path; a square-ish product with a long K splits both sides.
const GemmCase kCases[] = {{257, 131, 67}, {67, 517, 33}, {1, 1025, 301}, {1001, 1, 300},
                           {130, 130, 1000}, {3, 5, 7},   {65, 2049, 3}};

template <class T>
std::vector<T> random_values(size_t n, unsigned seed) {
  // A fixed seed per operand (1, 2, 3) makes every run reproducible.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<T> v(n);
  for (auto& x : v) x = T(dist(gen));
  return v;
}

// Runs every case with each transpose, padded leading dimensions, alpha and
// beta, and checks every element of C (padding included) against a double loop.
template <class T>
void check_against_loop(double tolerance, bool insidePoolTask) {
  for (const GemmCase& c : kCases) {
    for (int layout = 0; layout < 4; ++layout) {
      // Bit 0 of layout transposes A and bit 1 transposes B, so layouts 0..3 cover all four
      // combinations.
      const bool ta = layout & 1, tb = layout & 2;
      // Each leading dimension is wider than the stored row by 3, 5 or 2. For example, M=3, K=7
      // with A untransposed gives lda = 10, so any stride error reads or writes padding.
      const int64_t lda = (ta ? c.M : c.K) + 3, ldb = (tb ? c.K : c.N) + 5, ldc = c.N + 2;
      const auto A = random_values<T>(size_t((ta ? c.K : c.M) * lda), 1);
      const auto B = random_values<T>(size_t((tb ? c.N : c.K) * ldb), 2);
      auto C = random_values<T>(size_t(c.M * ldc), 3);
      const auto C0 = C;
      const T alpha = T(0.75), beta = T(-0.5);
      auto run = [&] { mx::cpu::gemm(ta, tb, c.M, c.N, c.K, alpha, A.data(), lda, B.data(), ldb, beta, C.data(), ldc); };
      if (insidePoolTask) {
        // Only the chunk starting at 0 runs the product, so gemm is called from within a pool
        // task.
        platform::WorkerPool::shared().parallelFor(2, 1, [&](size_t begin, size_t) {
          if (begin == 0) run();
        });
      } else {
        run();
      }
      const std::string where = std::to_string(c.M) + "x" + std::to_string(c.N) + "x" + std::to_string(c.K) +
                                " ta=" + std::to_string(ta) + " tb=" + std::to_string(tb);
      for (int64_t m = 0; m < c.M; ++m) {
        for (int64_t n = 0; n < ldc; ++n) {
          const size_t at = size_t(m * ldc + n);
          // Columns at or past N are padding and must keep their original values.
          if (n >= c.N) {
            ASSERT_EQ(C[at], C0[at]) << "padding written at " << m << "," << n << " " << where;
            continue;
          }
          // scale adds the magnitude of every term, so the tolerance grows with the size of the
          // sum rather than its possibly cancelled value.
          double sum = 0, scale = std::abs(double(beta) * C0[at]);
          for (int64_t k = 0; k < c.K; ++k) {
            const double a = ta ? A[size_t(k * lda + m)] : A[size_t(m * lda + k)];
            const double b = tb ? B[size_t(n * ldb + k)] : B[size_t(k * ldb + n)];
            sum += a * b;
            scale += std::abs(a * b);
          }
          const double want = double(alpha) * sum + double(beta) * C0[at];
          ASSERT_NEAR(C[at], want, tolerance * (1 + scale)) << "at " << m << "," << n << " " << where;
        }
      }
    }
  }
}

TEST(Blas, TiledProductsMatchLoop) {
  check_against_loop<float>(1e-5, false);
  check_against_loop<double>(1e-12, false);
}

TEST(Blas, ProductInsidePoolTaskMatchesLoop) { check_against_loop<float>(1e-5, true); }

// beta == 0 must ignore what C held, NaN included.
TEST(Blas, ZeroBetaIgnoresOldOutput) {
  const int64_t M = 300, N = 200, K = 50;
  const auto A = random_values<float>(size_t(M * K), 4), B = random_values<float>(size_t(K * N), 5);
  // If gemm scaled the old C by beta, 0 * NaN would leave NaN in the result.
  std::vector<float> C(size_t(M * N), std::nanf(""));
  mx::cpu::gemm(false, false, M, N, K, 1.f, A.data(), K, B.data(), N, 0.f, C.data(), N);
  for (float v : C) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
