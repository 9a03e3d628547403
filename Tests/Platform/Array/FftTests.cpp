/*
 * Checks the FFT routines (complex and real, forward and inverse) against a direct O(n²) double
 * DFT for every length 1 to 64 and several larger ones. Further tests cover batched transforms
 * along a chosen axis, zero-padding and truncation through n, and the default irfft length. The
 * Hadamard transform is checked against the Sylvester matrix and for being its own inverse.
 * Complex element-wise ops are checked on a strided input. Argument errors must throw
 * std::invalid_argument. Seeded helpers build the inputs, and expect_spectrum compares complex
 * outputs with an error bound that grows with n.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "Platform/Array/complex.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/ops.h"

namespace mx {
namespace {

using cd = std::complex<double>;

// Real and imaginary parts are drawn uniformly from [-1, 1) with a fixed seed.
std::vector<complex64_t> random_complex(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<complex64_t> v(n);
  for (auto& x : v) x = complex64_t(dist(gen), dist(gen));
  return v;
}

std::vector<float> random_real(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// sign -1 gives the forward transform and +1 the unnormalised inverse. Reducing k*j mod n keeps
// the angle within one turn. For n = 5, k = 3, j = 4: 12 % 5 = 2.
template <class T>
std::vector<cd> naive_dft(const std::vector<T>& x, int sign) {
  size_t n = x.size();
  std::vector<cd> y(n);
  for (size_t k = 0; k < n; ++k) {
    cd sum = 0;
    for (size_t j = 0; j < n; ++j) {
      double angle = sign * 2 * M_PI * double((k * j) % n) / double(n);
      sum += cd(x[j]) * cd(std::cos(angle), std::sin(angle));
    }
    y[k] = sum;
  }
  return y;
}

std::vector<complex64_t> complex_values(const array& a) {
  array c = contiguous(a);
  return std::vector<complex64_t>(c.data<complex64_t>(), c.data<complex64_t>() + c.size());
}

// Max error relative to sqrt(n), the size of a transform of unit-variance noise.
void expect_spectrum(const array& got, const std::vector<cd>& want, size_t n, const std::string& what) {
  auto g = complex_values(got);
  ASSERT_EQ(g.size(), want.size()) << what;
  double worst = 0;
  for (size_t i = 0; i < g.size(); ++i) worst = std::max(worst, std::abs(cd(g[i]) - want[i]));
  // For n = 1024: 2e-6 * 32 * log2(1026) ≈ 6.4e-4, plus 1e-6.
  EXPECT_LE(worst, 2e-6 * std::sqrt(double(n)) * std::log2(double(n) + 2) + 1e-6) << what;
}

std::vector<int> test_lengths() {
  std::vector<int> lengths;
  for (int n = 1; n <= 64; ++n) lengths.push_back(n);
  // 1009 is prime and 402 = 2 * 3 * 67, adding large lengths with a big prime factor.
  for (int n : {400, 512, 1000, 1009, 2 * 67 * 3}) lengths.push_back(n);
  return lengths;
}

TEST(Fft, ComplexMatchesNaiveDftForEveryLength) {
  for (int n : test_lengths()) {
    auto x = random_complex(n, n);
    array a(x, {n});
    expect_spectrum(fft::fft(a), naive_dft(x, -1), n, "fft n=" + std::to_string(n));
    auto inv = naive_dft(x, 1);
    // The inverse reference is divided by n, matching ifft's scaling.
    for (auto& v : inv) v /= double(n);
    expect_spectrum(fft::ifft(a), inv, n, "ifft n=" + std::to_string(n));
  }
}

TEST(Fft, RealMatchesNaiveDftAndRoundTrips) {
  for (int n : test_lengths()) {
    auto x = random_real(n, 7 * n);
    array a(x, {n});
    auto want = naive_dft(x, -1);
    // rfft keeps only n/2 + 1 bins. For example, n = 7 keeps 4.
    want.resize(n / 2 + 1);
    array spec = fft::rfft(a);
    expect_spectrum(spec, want, n, "rfft n=" + std::to_string(n));
    // n is passed explicitly, because the default 2 * (bins - 1) would give 6, not 7, for odd
    // lengths.
    array back = fft::irfft(spec, n, -1);
    ASSERT_EQ(back.shape(), Shape{n});
    EXPECT_TRUE(allclose(back, a, 1e-4, 1e-5)) << "irfft(rfft(x)) n=" << n;
  }
}

TEST(Fft, BatchedAlongAnyAxisWithPaddingAndDefaultLength) {
  // [3, 20, 2]: transform along axis 1, each (row, column) pair independent.
  auto x = random_real(120, 3);
  array a(x, {3, 20, 2});
  array spec = fft::rfft(a, 1);
  // 20/2 + 1 = 11 bins along axis 1; the other axes keep their sizes.
  ASSERT_EQ(spec.shape(), (Shape{3, 11, 2}));
  for (int b = 0; b < 3; ++b)
    for (int c = 0; c < 2; ++c) {
      std::vector<float> row(20);
      // Element (b, t, c) of the [3, 20, 2] input sits at (b*20 + t)*2 + c.
      for (int t = 0; t < 20; ++t) row[t] = x[(b * 20 + t) * 2 + c];
      auto want = naive_dft(row, -1);
      want.resize(11);
      array got = squeeze(slice(spec, {b, 0, c}, {b + 1, 11, c + 1}));
      expect_spectrum(got, want, 20, "batched rfft");
    }
  // Default irfft length is 2 * (bins - 1).
  EXPECT_TRUE(allclose(fft::irfft(spec, 1), a, 1e-4, 1e-5));
  // n pads with zeros or truncates.
  array padded = fft::fft(a, 32, 1);
  EXPECT_EQ(padded.shape(), (Shape{3, 32, 2}));
  // A length of 32 on axis 1 must equal zero-padding that axis by 12 at the end.
  EXPECT_TRUE(allclose(padded, fft::fft(pad(a, {1}, Shape{0}, Shape{12}), 1), 1e-5, 1e-5));
  // A length of 8 must equal keeping only the first 8 samples.
  EXPECT_TRUE(allclose(fft::fft(a, 8, 1), fft::fft(slice(a, {0, 0, 0}, {3, 8, 2}), 1), 1e-5, 1e-5));
}

TEST(Fft, IrfftIgnoresImaginaryDcAndNyquist) {
  // Four bins give a default length of 2 * (4 - 1) = 6. So bin 0 is DC and bin 3 is Nyquist, and
  // only their imaginary parts differ from clean.
  array spec(std::vector<complex64_t>{{1, 5}, {2, 1}, {0.5, 0}, {3, -7}}, {4});
  array clean(std::vector<complex64_t>{{1, 0}, {2, 1}, {0.5, 0}, {3, 0}}, {4});
  EXPECT_TRUE(allclose(fft::irfft(spec), fft::irfft(clean)));
}

TEST(Fft, BadArgumentsThrow) {
  array a = zeros({4, 6});
  // Axis 2 is out of range for a 2-D input.
  EXPECT_THROW(fft::fft(a, 2), std::invalid_argument);
  // A zero length throws.
  EXPECT_THROW(fft::fft(a, 0, 0), std::invalid_argument);
  // rfft rejects complex input.
  EXPECT_THROW(fft::rfft(astype(a, complex64)), std::invalid_argument);
  // A single bin gives a default length of 0, which throws.
  EXPECT_THROW(fft::irfft(zeros({4, 1}, complex64)), std::invalid_argument);
  EXPECT_THROW(fft::irfft(a, -3, -1), std::invalid_argument);
  // A length this large must be rejected.
  EXPECT_THROW(fft::fft(a, 2147483647, -1), std::invalid_argument);
}

TEST(Hadamard, MatchesSylvesterMatrixAndIsItsOwnInverse) {
  // H_8 entry (i, j) = (-1)^popcount(i & j).
  auto x = random_real(24, 11);
  array a(x, {3, 8});
  array h = hadamard_transform(a);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 8; ++i) {
      double want = 0;
      // Element (i, j) of H_8 is +1 or -1 by the parity of popcount(i & j). The sum is scaled by
      // 1/sqrt(8) to match the default normalisation.
      for (int j = 0; j < 8; ++j) want += (__builtin_popcount(i & j) % 2 ? -1.0 : 1.0) * x[r * 8 + j];
      want /= std::sqrt(8.0);
      EXPECT_NEAR(h.data<float>()[r * 8 + i], want, 1e-5);
    }
  // The normalised transform is its own inverse.
  EXPECT_TRUE(allclose(hadamard_transform(h), a, 1e-5, 1e-6));
  // A scale of 1.0 gives the unnormalised sum, which is sqrt(8) times the default result.
  EXPECT_TRUE(allclose(hadamard_transform(a, 1.0f), multiply(h, array(std::sqrt(8.0f))), 1e-5, 1e-5));
  array big(random_real(2 * 1024, 12), {2, 1024});
  EXPECT_TRUE(allclose(hadamard_transform(hadamard_transform(big)), big, 1e-4, 1e-5));
  EXPECT_EQ(hadamard_transform(astype(a, bfloat16)).dtype(), bfloat16);
  // 6 is not a power of two.
  EXPECT_THROW(hadamard_transform(zeros({2, 6})), std::invalid_argument);
}

TEST(ComplexOps, PartsModulusPhaseProductsAndExp) {
  std::vector<complex64_t> zs{{3, 4}, {-1, 0}, {0, -2}, {-0.5f, 0.25f}};
  array z(zs, {2, 2});
  array t = transpose(z);  // strided input
  // In row-major order, the transpose of [[z0, z1], [z2, z3]] is z0, z2, z1, z3.
  std::vector<complex64_t> tz{zs[0], zs[2], zs[1], zs[3]};
  auto check = [&](const array& got, auto f) {
    // Results are cast to float32 and made contiguous before being read as floats.
    auto g = contiguous(astype(got, float32));
    for (size_t i = 0; i < tz.size(); ++i) EXPECT_NEAR(g.data<float>()[i], f(tz[i]), 1e-6) << i;
  };
  check(real(t), [](complex64_t v) { return v.real(); });
  check(imag(t), [](complex64_t v) { return v.imag(); });
  check(abs(t), [](complex64_t v) { return std::abs(v); });
  check(angle(t), [](complex64_t v) { return std::arg(v); });
  EXPECT_EQ(real(t).dtype(), float32);
  auto cvals = [](const array& a) { return complex_values(a); };
  auto c = cvals(conj(t));
  auto e = cvals(exp_complex(t));
  auto p = cvals(multiply(t, t));
  for (size_t i = 0; i < tz.size(); ++i) {
    // Conjugation must be exact, so it is compared with EXPECT_EQ.
    EXPECT_EQ(c[i], std::conj(tz[i]));
    EXPECT_NEAR(std::abs(cd(e[i]) - std::exp(cd(tz[i]))), 0, 1e-5);
    EXPECT_NEAR(std::abs(cd(p[i]) - cd(tz[i]) * cd(tz[i])), 0, 1e-5);
  }
  array built = make_complex(real(z), imag(z));
  EXPECT_TRUE(array_equal(built, z));
  // Rebuilding z from its modulus and angle must round-trip.
  EXPECT_TRUE(allclose(polar(abs(z), angle(z)), z, 1e-6, 1e-6));
  // Broadcast and real inputs.
  EXPECT_EQ(make_complex(array(1.f), ones({3})).shape(), Shape{3});
  // A real input has a zero imaginary part.
  EXPECT_TRUE(array_equal(imag(ones({2})), zeros({2})));
  EXPECT_NEAR(angle(array(-1.f)).item<float>(), float(M_PI), 1e-6);
  // arctan2(1, -1) lies in the second quadrant, at 3π/4.
  EXPECT_NEAR(arctan2(array(1.f), array(-1.f)).item<float>(), float(3 * M_PI / 4), 1e-6);
  // make_complex rejects complex inputs.
  EXPECT_THROW(make_complex(z, z), std::invalid_argument);
}

}  // namespace
}  // namespace mx
