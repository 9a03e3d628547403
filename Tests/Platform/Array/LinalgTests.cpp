/*
 * Tests linalg::qr on square, batched, tall and wide float matrices by reconstruction, orthonormal
 * columns of q and an upper-triangular r, plus a zero column, float64 input and refused input.
 * Also tests linalg::norm's vector and matrix orders, its axis and keepdims forms, complex input
 * and refused cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Platform/Array/linalg.h"
#include "Platform/Array/ops.h"
#include "Tests/Platform/Array/TestUtil.h"

namespace mx {
namespace {

array random_matrix(Shape shape, unsigned seed) {
  // A fixed seed makes every matrix reproducible, with entries in [-1, 1).
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(shape_size(shape));
  for (auto& x : v) x = dist(gen);
  return array(v, shape);
}

TEST(Qr, ReconstructsWithOrthonormalQAndTriangularR) {
  for (Shape shape : {Shape{1, 1}, Shape{4, 4}, Shape{16, 16}, Shape{3, 5, 5}, Shape{7, 4}, Shape{4, 7}}) {
    // The seed mixes the last dimension and the rank, so {3, 5, 5} gives 5 * 31 + 3 = 158.
    array a = random_matrix(shape, shape.back() * 31 + shape.size());
    auto [q, r] = linalg::qr(a);
    // Reduced QR: with k = min(m, n), q is m by k and r is k by n, so {4, 7} gives k = 4.
    int m = shape[shape.size() - 2], n = shape.back(), k = std::min(m, n);
    EXPECT_EQ(q.shape(-1), k);
    EXPECT_EQ(r.shape(-2), k);
    EXPECT_TRUE(allclose(matmul(q, r), a, 1e-5, 1e-5));
    array qtq = matmul(swapaxes(q, -1, -2), q);
    EXPECT_TRUE(allclose(qtq, broadcast_to(eye(k), qtq.shape()), 1e-5, 1e-5));
    EXPECT_TRUE(array_equal(r, triu(r)));
  }
}

TEST(Qr, RankDeficientAndErrors) {
  // A zero column must not produce nan.
  array a(std::vector<float>{1, 0, 2, 3, 0, 4, 5, 0, 6}, {3, 3});
  auto [q, r] = linalg::qr(a);
  EXPECT_TRUE(all(isfinite(q)).item<bool>());
  EXPECT_TRUE(allclose(matmul(q, r), a, 1e-5, 1e-5));
  auto [qd, rd] = linalg::qr(astype(a, float64));
  EXPECT_EQ(qd.dtype(), float64);
  EXPECT_THROW(linalg::qr(zeros({4})), std::invalid_argument);
  EXPECT_THROW(linalg::qr(zeros({2, 2}, int32)), std::invalid_argument);
}

TEST(Norm, VectorAndMatrixOrders) {
  array v(std::vector<float>{3, -4, 0, 12}, {4});
  const double inf = std::numeric_limits<double>::infinity();
  struct C {
    double ord;
    double want;
  };
  // For [3, -4, 0, 12], ord 2 gives sqrt(9 + 16 + 144) = 13 and ord 1 gives the sum of magnitudes,
  // 19. inf and -inf give the largest and smallest magnitude, and ord 0 counts the nonzeros.
  for (C c : {C{2, 13}, C{1, 19}, C{inf, 12}, C{-inf, 0}, C{0, 3}, C{3, std::cbrt(27.0 + 64 + 1728)}})
    EXPECT_NEAR(linalg::norm(v, c.ord).item<float>(), c.want, 1e-4) << "ord " << c.ord;
  EXPECT_NEAR(linalg::norm(v).item<float>(), 13, 1e-5);

  array m(std::vector<float>{1, -2, 3, -4, 5, -6}, {2, 3});  // rows sum 6, 15; columns 5, 7, 9
  EXPECT_NEAR(linalg::norm(m, 1.0).item<float>(), 9, 1e-5);
  EXPECT_NEAR(linalg::norm(m, -1.0).item<float>(), 5, 1e-5);
  EXPECT_NEAR(linalg::norm(m, inf).item<float>(), 15, 1e-5);
  EXPECT_NEAR(linalg::norm(m, -inf).item<float>(), 6, 1e-5);
  // 1 + 4 + 9 + 16 + 25 + 36 = 91.
  EXPECT_NEAR(linalg::norm(m, "fro").item<float>(), std::sqrt(91.0), 1e-5);
  test::expect_values(linalg::norm(m, std::vector<int>{1}), {std::sqrt(14.0), std::sqrt(77.0)}, 1e-6);
  EXPECT_EQ(linalg::norm(m, 2.0, std::vector<int>{-1}, true).shape(), (Shape{2, 1}));
  array c(std::vector<complex64_t>{{3, 4}, {0, 12}}, {2});
  // Magnitudes 5 and 12 give sqrt(25 + 144) = 13.
  EXPECT_NEAR(linalg::norm(c).item<float>(), 13, 1e-5);

  EXPECT_THROW(linalg::norm(zeros({2, 2, 2}), 2.0), std::invalid_argument);
  EXPECT_THROW(linalg::norm(m, 2.0), std::invalid_argument);  // spectral norm
  EXPECT_THROW(linalg::norm(m, "nuc"), std::invalid_argument);
  // Axis 2 does not exist in a 2-D array.
  EXPECT_THROW(linalg::norm(m, std::vector<int>{2}), std::invalid_argument);
}

}  // namespace
}  // namespace mx
