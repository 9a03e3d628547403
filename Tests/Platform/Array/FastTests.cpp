// Fused ops against double-precision loops, at every instruction-set level
// the machine offers.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/ops.h"
#include "Tests/Platform/Array/TestUtil.h"

namespace {

using mx::array;
using mx::Dtype;
using mx::Shape;
using Mask = mx::fast::ScaledDotProductAttentionMaskMode;

// Runs fn at each instruction-set level up to and including the supported one, then restores the
// level that was active before.
template <class F>
void forEachIsa(F&& fn) {
  using namespace mx::cpu;
  const IsaLevel before = activeIsaLevel();
  for (int l = 0; l <= int(supportedIsaLevel()); ++l) {
    setActiveIsaLevel(IsaLevel(l));
    SCOPED_TRACE(std::string("isa ") + isaLevelName(IsaLevel(l)));
    fn();
  }
  setActiveIsaLevel(before);
}

// Values rounded to `dtype`, so that references see exactly the inputs.
array randomArray(const Shape& shape, Dtype dtype, unsigned seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, spread);
  std::vector<float> v(mx::shape_size(shape));
  for (auto& x : v) x = dist(rng);
  return array(v, shape, dtype);
}

// Each tolerance is roughly twice the unit roundoff of its type. float16 has 2^-10 ≈ 9.8e-4, so
// 2e-3. bfloat16 has 2^-7 ≈ 7.8e-3, so 1.6e-2.
double tolerance(Dtype t) {
  if (t == mx::float16) return 2e-3;
  if (t == mx::bfloat16) return 1.6e-2;
  return 2e-5;
}

// The types the fused kernels are expected to keep as their output type.
const Dtype kFloatTypes[] = {mx::float32, mx::float16, mx::bfloat16};

// ---- norms

TEST(FastNorm, MatchesDoubleLoops) {
  const int rows = 6, n = 67;  // odd width: vector tails
  for (Dtype t : kFloatTypes) {
    SCOPED_TRACE(std::string(mx::dtype_to_string(t)));
    // The shape {2, 3, n} flattens to the 6 rows used below.
    array x = mx::add(randomArray({2, 3, n}, t, 1, 2.0f), array(0.5f));  // non-zero mean for layer_norm
    array w = randomArray({n}, t, 2), b = randomArray({n}, t, 3);
    // The values are read back after rounding to t, so the double reference starts from the exact
    // stored inputs.
    auto xv = mx::test::values(x), wv = mx::test::values(w), bv = mx::test::values(b);
    for (bool withWeight : {false, true}) {
      std::vector<double> rms, ln;
      for (int r = 0; r < rows; ++r) {
        const double* row = xv.data() + r * n;
        double ss = 0, sum = 0;
        // Accumulates the sum of squares (for rms_norm) and the plain sum (for layer_norm's mean)
        // in one pass.
        for (int i = 0; i < n; ++i) ss += row[i] * row[i], sum += row[i];
        const double mean = sum / n;
        double var = 0;
        for (int i = 0; i < n; ++i) var += (row[i] - mean) * (row[i] - mean);
        // a = 1/sqrt(mean square + eps) and c = 1/sqrt(variance + eps). The eps here matches the
        // 1e-5f passed to the kernels.
        const double a = 1 / std::sqrt(ss / n + 1e-5), c = 1 / std::sqrt(var / n + 1e-5);
        for (int i = 0; i < n; ++i) {
          rms.push_back(row[i] * a * (withWeight ? wv[i] : 1));
          // With no weight the kernels also get no bias, so the reference then applies neither.
          ln.push_back(withWeight ? (row[i] - mean) * c * wv[i] + bv[i] : (row[i] - mean) * c);
        }
      }
      forEachIsa([&] {
        // Passing nullopt for the weight and bias exercises the unweighted path of both norms.
        std::optional<array> wo = withWeight ? std::optional<array>(w) : std::nullopt;
        std::optional<array> bo = withWeight ? std::optional<array>(b) : std::nullopt;
        array got = mx::fast::rms_norm(x, wo, 1e-5f);
        EXPECT_EQ(got.dtype(), t);
        mx::test::expect_values(got, rms, tolerance(t));
        // layer_norm is held to twice the tolerance used for rms_norm.
        mx::test::expect_values(mx::fast::layer_norm(x, wo, bo, 1e-5f), ln, 2 * tolerance(t));
      });
    }
  }
  // float64 goes the composed way; a mixed weight promotes.
  array x64 = randomArray({4, 9}, mx::float64, 4);
  // For float64 input, the result is compared with x * rsqrt(mean(x^2) + eps), built from plain
  // ops, using allclose's default tolerances.
  EXPECT_TRUE(mx::allclose(mx::fast::rms_norm(x64, std::nullopt, 1e-6f),
                           mx::multiply(x64, mx::rsqrt(mx::add(mx::mean(mx::square(x64), -1, true), array(1e-6))))));
  // A bfloat16 input with a float32 weight gives a float32 result.
  EXPECT_EQ(mx::fast::rms_norm(randomArray({2, 8}, mx::bfloat16, 5), randomArray({8}, mx::float32, 6), 1e-5f).dtype(),
            mx::float32);
}

TEST(FastNorm, RejectsBadArguments) {
  array x = mx::ones({2, 8});
  // Weight length 7 does not match the last axis of 8.
  EXPECT_THROW(mx::fast::rms_norm(x, mx::ones({7}), 1e-5f), std::invalid_argument);
  // A [2, 8] bias is rejected where a 1-D bias of length 8 fits.
  EXPECT_THROW(mx::fast::layer_norm(x, std::nullopt, mx::ones({2, 8}), 1e-5f), std::invalid_argument);
  // Integer input is rejected.
  EXPECT_THROW(mx::fast::rms_norm(mx::ones({2, 8}, mx::int32), std::nullopt, 1e-5f), std::invalid_argument);
}

// ---- rope

struct RopeCase {
  // If true, element pairs are (2i, 2i+1); if false they are (i, i + dims/2), as in the reference
  // below.
  bool traditional;
  // Only the first dims features are rotated. The rest of each D-length row must come through
  // unchanged.
  int dims;
  // If true, explicit per-pair frequencies replace base. The two are exclusive.
  bool withFreqs;
  // If true, each batch row gets its own offset from an array; otherwise a single scalar offset is
  // used.
  bool perRowOffset;
  Dtype dtype;
};

TEST(FastRope, MatchesDoubleLoop) {
  const int B = 2, H = 3, T = 7, D = 32;
  const RopeCase cases[] = {
      {false, 32, false, false, mx::float32}, {true, 32, false, false, mx::float32},
      {false, 16, false, true, mx::float32},  {true, 16, true, true, mx::float32},
      {false, 32, true, false, mx::float32},  {false, 24, false, true, mx::bfloat16},
      {true, 32, false, true, mx::float16},
  };
  const double base = 10000, scale = 0.5;
  // offsets[1] = 1000 matters only with per-row offsets. Otherwise every row uses offsets[0] = 3.
  const int offsets[B] = {3, 1000};
  for (const RopeCase& c : cases) {
    SCOPED_TRACE("traditional " + std::to_string(c.traditional) + " dims " + std::to_string(c.dims) + " freqs " +
                 std::to_string(c.withFreqs) + " per-row " + std::to_string(c.perRowOffset) + " " +
                 std::string(mx::dtype_to_string(c.dtype)));
    const int half = c.dims / 2;
    std::vector<float> freqs(half);
    // Frequencies run 1, 1.75, 2.5, and so on. The reference uses 1/freqs[i] as the inverse
    // frequency.
    for (int i = 0; i < half; ++i) freqs[i] = 1.0f + 0.75f * float(i);
    array x = randomArray({B, H, T, D}, c.dtype, 7);
    auto xv = mx::test::values(x);
    // Starts as a copy of the input, so features at dims and beyond keep their input values.
    std::vector<double> want(xv);
    for (int b = 0; b < B; ++b)
      for (int h = 0; h < H; ++h)
        for (int t = 0; t < T; ++t) {
          // For example, b = 1, t = 6 with per-row offsets gives (6 + 1000) * 0.5 = 503.
          const double pos = (t + (c.perRowOffset ? offsets[b] : offsets[0])) * scale;
          double* o = want.data() + ((b * H + h) * T + t) * D;
          const double* in = xv.data() + ((b * H + h) * T + t) * D;
          for (int i = 0; i < half; ++i) {
            // Without freqs, the inverse frequency is base^(-2i/dims). For dims 32 and i = 8, that
            // is 10000^-0.5 = 0.01.
            const double inv = c.withFreqs ? 1.0 / freqs[i] : std::pow(base, -2.0 * i / c.dims);
            const double th = pos * inv, cs = std::cos(th), sn = std::sin(th);
            // With half = 16 and i = 3, traditional rotates elements 6 and 7; otherwise it rotates
            // 3 and 19.
            const int i1 = c.traditional ? 2 * i : i, i2 = c.traditional ? 2 * i + 1 : i + half;
            o[i1] = in[i1] * cs - in[i2] * sn;
            o[i2] = in[i1] * sn + in[i2] * cs;
          }
        }
    // base is passed only when freqs is absent. The argument test below shows that giving both, or
    // neither, throws.
    std::optional<float> b = c.withFreqs ? std::nullopt : std::optional<float>(float(base));
    std::optional<array> f = c.withFreqs ? std::optional<array>(array(freqs, Shape{half})) : std::nullopt;
    // Angles are float32 (positions up to 500 here): about 1e-4 of absolute error.
    const double tol = std::max(tolerance(c.dtype), 3e-4);
    forEachIsa([&] {
      array got = c.perRowOffset
                      ? mx::fast::rope(x, c.dims, c.traditional, b, float(scale), array({offsets[0], offsets[1]}), f)
                      : mx::fast::rope(x, c.dims, c.traditional, b, float(scale), offsets[0], f);
      EXPECT_EQ(got.dtype(), c.dtype);
      mx::test::expect_values(got, want, tol);
    });
    // A transposed view ([B, T, H, D] seen as [B, H, T, D]) gives the same result.
    if (!c.perRowOffset) {
      // Swapping axes, copying, and swapping back gives a logical [B, H, T, D] array whose memory
      // is laid out as [B, T, H, D].
      array xt = mx::swapaxes(mx::contiguous(mx::swapaxes(x, 1, 2)), 1, 2);
      // This runs once, at the level forEachIsa restored, not at every level.
      mx::test::expect_values(mx::fast::rope(xt, c.dims, c.traditional, b, float(scale), offsets[0], f), want, tol);
    }
  }
}

TEST(FastRope, RejectsBadArguments) {
  array x = mx::ones({1, 2, 4, 8});
  // 3 frequencies where dims/2 = 4 are needed.
  EXPECT_THROW(mx::fast::rope(x, 8, false, std::nullopt, 1.0f, 0, mx::ones({3})), std::invalid_argument);
  EXPECT_THROW(mx::fast::rope(x, 8, false, 10000.0f, 1.0f, 0, mx::ones({4})), std::invalid_argument);
  // Neither base nor freqs is given.
  EXPECT_THROW(mx::fast::rope(x, 8, false, std::nullopt, 1.0f, 0), std::invalid_argument);
  // dims 7 is odd; 292: dims 10 exceeds the last axis of 8.
  EXPECT_THROW(mx::fast::rope(x, 7, false, 10000.0f, 1.0f, 0), std::invalid_argument);
  EXPECT_THROW(mx::fast::rope(x, 10, false, 10000.0f, 1.0f, 0), std::invalid_argument);
  // The offset array has 3 entries for a batch of 1.
  EXPECT_THROW(mx::fast::rope(x, 8, false, 10000.0f, 1.0f, mx::array({1, 2, 3})), std::invalid_argument);
  // Offsets must be integers.
  EXPECT_THROW(mx::fast::rope(x, 8, false, 10000.0f, 1.0f, mx::array({1.5f})), std::invalid_argument);
}

TEST(FastComposed, Float64MatchesFusedFloat32) {
  // float64 inputs take the composed path; it must agree with the fused kernels.
  array x = randomArray({2, 3, 5, 16}, mx::float32, 51);
  array w = randomArray({16}, mx::float32, 52), b = randomArray({16}, mx::float32, 53);
  array x64 = mx::astype(x, mx::float64), w64 = mx::astype(w, mx::float64), b64 = mx::astype(b, mx::float64);
  // Each float64 result must keep float64 and lie within 3e-5 of the float32 fused result.
  auto close = [](const array& a, const array& want) {
    EXPECT_EQ(a.dtype(), mx::float64);
    mx::test::expect_values(a, mx::test::values(want), 3e-5);
  };
  close(mx::fast::layer_norm(x64, w64, b64, 1e-5f), mx::fast::layer_norm(x, w, b, 1e-5f));
  close(mx::fast::rms_norm(x64, w64, 1e-5f), mx::fast::rms_norm(x, w, 1e-5f));
  for (bool traditional : {false, true}) {
    // Rotates 12 of 16 features, with offsets 4 and 9 for the two batch rows.
    close(mx::fast::rope(x64, 12, traditional, 10000.0f, 1.0f, array({4, 9})),
          mx::fast::rope(x, 12, traditional, 10000.0f, 1.0f, array({4, 9})));
  }
}

// ---- attention

enum class MaskKind { none, causal, boolean, additive };

// Hq query heads share Hkv key/value heads, and Hq must be a multiple of Hkv. L counts queries and
// S counts keys. D is the query/key size and Dv the value size.
struct SdpaCase {
  const char* name;
  int B, Hq, Hkv, L, S, D, Dv;
  MaskKind mask;
  bool sinks;
  Dtype qType, kvType;
};

// The explicit path: scores, mask, softmax and weighted values, in double.
std::vector<double> referenceAttention(const SdpaCase& c, const std::vector<double>& q, const std::vector<double>& k,
                                       const std::vector<double>& v, double scale,
                                       const std::vector<double>& maskValues, const std::vector<double>& sinks) {
  // Zero-filled, because each output row is accumulated with +=.
  std::vector<double> out(size_t(c.B) * c.Hq * c.L * c.Dv);
  // Each key head serves G consecutive query heads. With Hq 8 and Hkv 2, G = 4, so heads 4 to 7
  // read key head 1.
  const int G = c.Hq / c.Hkv;
  std::vector<double> s(c.S);
  for (int b = 0; b < c.B; ++b)
    for (int h = 0; h < c.Hq; ++h)
      for (int i = 0; i < c.L; ++i) {
        const int kh = h / G;
        const double* qr = q.data() + ((size_t(b) * c.Hq + h) * c.L + i) * c.D;
        // The running max starts at the sink logit, so exp(sink - m) below cannot overflow.
        double m = c.sinks ? sinks[h] : -INFINITY;
        for (int j = 0; j < c.S; ++j) {
          const double* kr = k.data() + ((size_t(b) * c.Hkv + kh) * c.S + j) * c.D;
          double dot = 0;
          for (int d = 0; d < c.D; ++d) dot += qr[d] * kr[d];
          dot *= scale;
          const size_t mi = ((size_t(b) * c.Hq + h) * c.L + i) * c.S + j;
          // Causal alignment puts the last query on the last key. With L 5 and S 77, query 0 sees
          // keys 0 to 72. Hidden scores become -FLT_MAX rather than -inf, so a row that hides
          // everything still has finite weights.
          if (c.mask == MaskKind::causal && j > i + c.S - c.L) dot = -FLT_MAX;
          if (c.mask == MaskKind::boolean && maskValues[mi] == 0) dot = -FLT_MAX;
          if (c.mask == MaskKind::additive) dot += maskValues[mi];
          s[j] = dot;
          m = std::max(m, dot);
        }
        // The sink adds to the denominator but has no value row, so it only shrinks the other
        // weights.
        double total = c.sinks ? std::exp(sinks[h] - m) : 0;
        // Overwrites each score with its exponential, which the weighted sum below reuses.
        for (int j = 0; j < c.S; ++j) total += (s[j] = std::exp(s[j] - m));
        double* o = out.data() + ((size_t(b) * c.Hq + h) * c.L + i) * c.Dv;
        for (int j = 0; j < c.S; ++j) {
          const double* vr = v.data() + ((size_t(b) * c.Hkv + kh) * c.S + j) * c.Dv;
          for (int d = 0; d < c.Dv; ++d) o[d] += s[j] / total * vr[d];
        }
      }
  return out;
}

TEST(FastAttention, MatchesExplicitSoftmax) {
  const SdpaCase cases[] = {
      {"plain", 1, 2, 2, 9, 9, 32, 32, MaskKind::none, false, mx::float32, mx::float32},
      {"causal L < S, gqa", 2, 8, 2, 5, 77, 64, 64, MaskKind::causal, false, mx::float32, mx::float32},
      {"causal prefill long", 1, 4, 1, 70, 70, 16, 24, MaskKind::causal, false, mx::float32, mx::float32},
      {"boolean mask", 1, 4, 1, 6, 40, 40, 40, MaskKind::boolean, false, mx::float32, mx::float32},
      {"additive mask, sinks", 2, 4, 2, 3, 50, 32, 32, MaskKind::additive, true, mx::float32, mx::float32},
      {"decode split keys", 1, 8, 2, 1, 1500, 64, 64, MaskKind::none, true, mx::float32, mx::float32},
      {"decode causal bf16 cache", 1, 8, 2, 1, 1300, 128, 128, MaskKind::causal, false, mx::float32, mx::bfloat16},
      {"decode gqa float16 cache", 1, 16, 4, 1, 700, 80, 64, MaskKind::none, true, mx::float32, mx::float16},
      {"decode gqa bfloat16 cache, odd head size", 2, 12, 3, 1, 301, 72, 56, MaskKind::causal, false, mx::float32,
       mx::bfloat16},
      {"decode three heads per key head, bfloat16 cache", 1, 6, 2, 1, 333, 80, 48, MaskKind::none, true, mx::float32,
       mx::bfloat16},
      {"decode two heads per key head, head size tail", 1, 4, 2, 1, 517, 72, 72, MaskKind::causal, false,
       mx::float32, mx::float32},
      {"decode one head per key head, float16 cache", 2, 3, 3, 1, 290, 64, 64, MaskKind::none, false, mx::float32,
       mx::float16},
      {"float16 everywhere", 1, 4, 4, 7, 33, 64, 64, MaskKind::causal, true, mx::float16, mx::float16},
      {"bfloat16 queries", 1, 2, 1, 4, 20, 48, 40, MaskKind::boolean, false, mx::bfloat16, mx::bfloat16},
  };
  for (const SdpaCase& c : cases) {
    SCOPED_TRACE(c.name);
    array q = randomArray({c.B, c.Hq, c.L, c.D}, c.qType, 11);
    array k = randomArray({c.B, c.Hkv, c.S, c.D}, c.kvType, 12);
    array v = randomArray({c.B, c.Hkv, c.S, c.Dv}, c.kvType, 13);
    // One sink logit per query head, always float32.
    array sinks = randomArray({c.Hq}, mx::float32, 14);
    const float scale = 1.0f / std::sqrt(float(c.D));
    // Masks of [B, 1, L, S] (broadcast over heads); boolean ones hide about a third.
    array maskArr;
    std::vector<double> maskFull;
    if (c.mask == MaskKind::boolean || c.mask == MaskKind::additive) {
      array r = randomArray({c.B, 1, c.L, c.S}, mx::float32, 15);
      maskArr = c.mask == MaskKind::boolean ? mx::greater(r, array(-0.4f)) : r;
      // Expanded to every query head, so the reference can index the mask with the same b, h, i, j
      // it uses for scores.
      maskFull = mx::test::values(mx::broadcast_to(maskArr, {c.B, c.Hq, c.L, c.S}));
    }
    const Mask mode = c.mask == MaskKind::causal ? Mask::causal()
                      : maskArr.valid()          ? Mask(std::vector<array>{maskArr, mx::ones({1})})
                                                 : Mask::none();
    auto want = referenceAttention(c, mx::test::values(q), mx::test::values(k), mx::test::values(v), scale,
                                   maskFull, mx::test::values(sinks));
    // For example, float32 queries with a bfloat16 cache give float32 output.
    const Dtype outType = mx::promote_types(c.qType, c.kvType);
    forEachIsa([&] {
      array got = mx::fast::scaled_dot_product_attention(q, k, v, scale, mode,
                                                         c.sinks ? std::optional<array>(sinks) : std::nullopt);
      ASSERT_EQ(got.shape(), (Shape{c.B, c.Hq, c.L, c.Dv}));
      EXPECT_EQ(got.dtype(), outType);
      // The tolerance never drops below 1e-4, even for float32.
      mx::test::expect_values(got, want, std::max(tolerance(outType), 1e-4));
    });
    // The composed path (float64) agrees.
    array got64 = mx::fast::scaled_dot_product_attention(mx::astype(q, mx::float64), k, v, scale, mode,
                                                         c.sinks ? std::optional<array>(sinks) : std::nullopt);
    EXPECT_EQ(got64.dtype(), mx::float64);
    mx::test::expect_values(got64, want, 1e-5);
  }
}

TEST(FastAttention, HiddenRowsStayFinite) {
  const int S = 12, D = 8;
  array q = randomArray({1, 2, 3, D}, mx::float32, 21);
  array k = randomArray({1, 1, S, D}, mx::float32, 22);
  array v = randomArray({1, 1, S, D}, mx::float32, 23);
  // Row 1 sees no key: with a boolean mask it averages all values (every
  // score equally hidden); with -inf addends it has no weight and stays zero.
  std::vector<bool> keep(3 * S, true);
  // Row 1 of the [3, S] mask hides every key; rows 0 and 2 keep them all.
  for (int j = 0; j < S; ++j) keep[S + j] = false;
  // The bools become ints and are compared with 0 to get a bool array of shape [3, S]. It
  // broadcasts over batch and heads.
  array boolMask = mx::reshape(mx::not_equal(array(std::vector<int>(keep.begin(), keep.end()), Shape{3 * S}),
                                             array(0)),
                               {3, S});
  // 0 where a key is kept and -inf where it is hidden.
  array addMask = mx::where(boolMask, array(0.0f), array(-INFINITY));
  // The mean of v over the key axis, shape [1, 1, D], is the expected output of a fully hidden row
  // under the boolean mask.
  array meanV = mx::mean(v, 2);
  forEachIsa([&] {
    array a = mx::fast::scaled_dot_product_attention(q, k, v, 1.0f, Mask(boolMask));
    EXPECT_TRUE(mx::all(mx::isfinite(a)).item<bool>());
    // The slice picks query row 1 in both heads.
    mx::test::expect_values(mx::slice(a, {0, 0, 1, 0}, {1, 2, 2, D}),
                            mx::test::values(mx::broadcast_to(meanV, {1, 2, 1, D})), 1e-5);
    array b = mx::fast::scaled_dot_product_attention(q, k, v, 1.0f, Mask(addMask));
    EXPECT_TRUE(mx::all(mx::isfinite(b)).item<bool>());
    mx::test::expect_values(mx::slice(b, {0, 0, 1, 0}, {1, 2, 2, D}), std::vector<double>(2 * D, 0.0));
    // Causal with more queries than keys: the first rows see nothing and stay finite.
    array c = mx::fast::scaled_dot_product_attention(randomArray({1, 1, 16, D}, mx::float32, 24), k, v, 1.0f,
                                                     Mask::causal());
    EXPECT_TRUE(mx::all(mx::isfinite(c)).item<bool>());
  });
}

TEST(FastAttention, StridedInputsAndEmptyMaskList) {
  // Keys and values as a slice of a larger cache, queries transposed from [B, L, H, D].
  array cache = randomArray({1, 2, 64, 32}, mx::bfloat16, 31);
  // Keys are cache rows 0 to 39 and values are rows 8 to 47. Both are 40 long, taken at different
  // offsets of the same buffer.
  array k = mx::slice(cache, {0, 0, 0, 0}, {1, 2, 40, 32});
  array v = mx::slice(cache, {0, 0, 8, 0}, {1, 2, 48, 32});
  // q is a [1, 4, 3, 32] strided view.
  array q = mx::swapaxes(randomArray({1, 3, 4, 32}, mx::float32, 32), 1, 2);
  array want = mx::fast::scaled_dot_product_attention(mx::contiguous(q), mx::contiguous(k), mx::contiguous(v), 0.2f);
  // An empty mask list must behave like no mask, with bit-identical output.
  array got = mx::fast::scaled_dot_product_attention(q, k, v, 0.2f, Mask(std::vector<array>{}));
  EXPECT_TRUE(mx::array_equal(got, want));
}

TEST(FastAttention, RejectsBadArguments) {
  array q = mx::ones({1, 4, 2, 8}), k = mx::ones({1, 2, 5, 8}), v = mx::ones({1, 2, 5, 8});
  auto sdpa = [&](const array& qq, const array& kk, const array& vv, const Mask& m = {},
                  std::optional<array> sinks = std::nullopt) {
    return mx::fast::scaled_dot_product_attention(qq, kk, vv, 1.0f, m, sinks);
  };
  // (3 heads over 2: see inline comment.)
  EXPECT_THROW(sdpa(mx::ones({1, 3, 2, 8}), k, v), std::invalid_argument);  // 3 heads over 2
  // Key size 7 differs from the query size of 8.
  EXPECT_THROW(sdpa(q, mx::ones({1, 2, 5, 7}), v), std::invalid_argument);
  // 4 value rows against 5 keys.
  EXPECT_THROW(sdpa(q, k, mx::ones({1, 2, 4, 8})), std::invalid_argument);
  // The query has only 3 dimensions.
  EXPECT_THROW(sdpa(mx::ones({4, 2, 8}), k, v), std::invalid_argument);
  // A [2, 4] mask does not fit [L=2, S=5].
  EXPECT_THROW(sdpa(q, k, v, Mask(mx::ones({2, 4}))), std::invalid_argument);
  // An int32 mask of the right shape is rejected.
  EXPECT_THROW(sdpa(q, k, v, Mask(mx::ones({2, 5}, mx::int32))), std::invalid_argument);
  // 2 sinks for 4 query heads.
  EXPECT_THROW(sdpa(q, k, v, {}, mx::ones({2})), std::invalid_argument);
}

TEST(FastAttention, AdditiveCausalMaskHelper) {
  // 3 query rows against 3 + 1 keys. Row i hides columns beyond i + 1 with finfo(float16).min
  // rather than -inf.
  array m = mx::fast::create_additive_causal_mask(3, mx::float16, 1);
  ASSERT_EQ(m.shape(), (Shape{3, 4}));
  const double lo = mx::finfo(mx::float16).min;
  mx::test::expect_values(m, {0, 0, lo, lo, 0, 0, 0, lo, 0, 0, 0, 0});
  // Used as an additive mask it equals the causal mode.
  array q = randomArray({1, 2, 3, 16}, mx::float32, 41), k = randomArray({1, 2, 4, 16}, mx::float32, 42);
  array a = mx::fast::scaled_dot_product_attention(q, k, k, 0.25f, Mask(mx::fast::create_additive_causal_mask(3, mx::float32, 1)));
  array b = mx::fast::scaled_dot_product_attention(q, k, k, 0.25f, Mask::causal());
  EXPECT_TRUE(mx::allclose(a, b, 1e-6, 1e-6));
}

}  // namespace
