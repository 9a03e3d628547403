/*
 * Checks the rotary position embedding layers. Outputs of `initializeRope`'s kinds are compared
 * with a double loop that turns feature pairs at positions past the original context. Frequency
 * tables are held to a relative 2e-5 against closed-form formulas, and partial rotation, SuScaled
 * scale and factor lengths get their own checks. Further cases check which kind the factory picks,
 * its exact error messages, `validateRoPEConfiguration`'s messages, and the offset forms of
 * `applyRotaryPosition`. The one-letter helpers and the frequency functions let configs and
 * expected tables read as literals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace orvane {
namespace {

// Each helper wraps one alternative of `StringOrNumber`: string, int64, float, int list, float
// list or bool.
StringOrNumber S(const char* s) { return {std::string(s)}; }
StringOrNumber I(int64_t v) { return {v}; }
StringOrNumber F(float v) { return {v}; }
StringOrNumber Is(std::vector<int64_t> v) { return {std::move(v)}; }
StringOrNumber Fs(std::vector<float> v) { return {std::move(v)}; }
StringOrNumber B(bool v) { return {v}; }

std::vector<float> toVector(const mx::array& a) {
  mx::array c = mx::astype(mx::contiguous(a), mx::float32);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

constexpr double kPiD = 3.14159265358979323846;

// Rotates x [B, H, L, D] in double: pair i of position (offset_b + l) turns
// by angle * invFreq[i]; the first `dims` features are scaled first.
std::vector<double> rotateReference(const std::vector<float>& x, int B, int H, int L, int D, int dims,
                                    bool traditional, const std::vector<double>& invFreq,
                                    const std::vector<int>& offsets, double preScale = 1.0) {
  // Works on a copy. Features at and past `dims` are never touched; the first `dims` are
  // multiplied by `preScale` before any pair turns.
  std::vector<double> out(x.begin(), x.end());
  const int half = dims / 2;
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < H; ++h)
      for (int l = 0; l < L; ++l) {
        const size_t row = ((size_t(b) * H + h) * L + l) * D;
        // A single offset is shared by every batch row; otherwise row b uses offsets[b].
        const double p = offsets[offsets.size() == 1 ? 0 : b] + l;
        for (int d = 0; d < dims; ++d) out[row + d] *= preScale;
        for (int i = 0; i < half; ++i) {
          // Traditional pairing takes adjacent features (2i, 2i+1); the split-half form pairs i
          // with i + half, so with dims 64 pair 0 is (0, 32).
          const int i0 = traditional ? 2 * i : i;
          const int i1 = traditional ? 2 * i + 1 : i + half;
          const double a = p * invFreq[i];
          const double x0 = out[row + i0], x1 = out[row + i1];
          out[row + i0] = x0 * std::cos(a) - x1 * std::sin(a);
          out[row + i1] = x0 * std::sin(a) + x1 * std::cos(a);
        }
      }
  return out;
}

void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    double e = std::fabs(got[i] - want[i]);
    if (e > worst) worst = e, at = i;
  }
  EXPECT_LE(worst, tol) << what << ": worst error at " << at << " got " << got[at] << " want " << want[at];
}

// Per-pair divisor base^(2i/d); base 10000 and d 64 give 100 at i = 16. `inverse` turns the
// divisors into angle per position.
std::vector<double> baseFreqs(double base, int d) {
  std::vector<double> f(d / 2);
  for (int i = 0; i < d / 2; ++i) f[i] = std::pow(base, 2.0 * i / d);
  return f;
}

std::vector<double> inverse(const std::vector<double>& f) {
  std::vector<double> r(f.size());
  for (size_t i = 0; i < f.size(); ++i) r[i] = 1.0 / f[i];
  return r;
}

std::vector<double> llama3Freqs(double base, int d, double factor, double low, double high, double old) {
  std::vector<double> f = baseFreqs(base, d);
  for (double& fi : f) {
    // With old 8192, low 1 and high 4: divisors whose 2π multiple exceeds 8192 are multiplied by
    // factor, those below 2048 are kept, and those between are blended by s = (8192 / w - 1) / 3.
    // That gives factor times the divisor at w = 8192 and the divisor unchanged at w = 2048.
    double w = 2 * kPiD * fi;
    double scaled = w > old / low ? fi * factor : fi;
    if (w > old / high && w < old / low) {
      double s = (old / w - low) / (high - low);
      fi = scaled / ((1 - s) / factor + s);
    } else {
      fi = scaled;
    }
  }
  return f;
}

std::vector<double> yarnFreqs(double base, int d, double s, double L, double betaFast, double betaSlow) {
  // Pair indices where the number of turns over L equals betaFast and betaSlow, clamped to [0, d -
  // 1]. `hr` nudges `high` when both are equal, so the ramp never divides by zero.
  int low = int(std::floor(d * std::log(L / (betaFast * 2 * kPiD)) / (2 * std::log(base))));
  int high = int(std::ceil(d * std::log(L / (betaSlow * 2 * kPiD)) / (2 * std::log(base))));
  low = std::max(low, 0);
  high = std::min(high, d - 1);
  double hr = high == low ? high + 0.001 : high;
  std::vector<double> e = baseFreqs(base, d), f(e.size());
  for (int j = 0; j < d / 2; ++j) {
    // Below `low` the ramp is 0, so mask = 1 and f = s·e·e / (s·e) = e, the base divisor. Past
    // `high`, mask = 0 and f = s·e; indices between blend the two.
    double ramp = std::clamp((j - low) / (hr - low), 0.0, 1.0);
    double mask = 1 - ramp, inter = s * e[j];
    f[j] = inter * e[j] / (inter * mask + e[j] * (1 - mask));
  }
  return f;
}

// `freqs` gives each pair's divisor, `angleScale` multiplies the resulting angle rate (0.25 for a
// linear factor of 4), and `preScale` multiplies the rotated features before turning.
struct KindCase {
  std::string name;
  RoPEScalingConfig config;
  std::function<std::vector<double>(double base, int d)> freqs;  // divisor per pair
  double angleScale = 1.0;
  double preScale = 1.0;
};

// Every kind the factory builds, against a double loop at positions past the
// original context (4096 or 8192), in both pairings and with per-row offsets.
TEST(RoPEKinds, FactoryLayersMatchDoubleReference) {
  // Dfull equals dims, so every feature is rotated.
  const int Dfull = 64, dims = 64, B = 2, H = 2, L = 3;
  const double base = 10000;
  // The longrope case's expected table uses `long_factor` (1, 1.25, 1.5, ...) for every row,
  // including the row at offset 12.
  std::vector<float> longF(dims / 2), shortF(dims / 2, 1.0f);
  for (int i = 0; i < dims / 2; ++i) longF[i] = 1.0f + 0.25f * i;

  // (0.1·1·ln 8 + 1) / (0.1·0.5·ln 8 + 1) = 1.2079 / 1.1040 ≈ 1.0942.
  const double yarnM = (0.1 * 1.0 * std::log(8.0) + 1) / (0.1 * 0.5 * std::log(8.0) + 1);
  // sqrt(1 + ln 32 / ln 4096) = sqrt(1 + 5/12) ≈ 1.1902. Here 131072 / 4096 = 32, though
  // `initializeRope` below is given no max position.
  const double suScale = std::sqrt(1 + std::log(131072.0 / 4096.0) / std::log(4096.0));
  std::vector<KindCase> cases = {
      {"default", {}, baseFreqs},
      {"rope_type default", {{"rope_type", S("default")}}, baseFreqs},
      {"linear", {{"type", S("linear")}, {"factor", I(4)}}, baseFreqs, 0.25},
      {"mrope", {{"type", S("mrope")}, {"mrope_section", Is({16, 8, 8})}}, baseFreqs},
      {"llama3",
       {{"type", S("llama3")}, {"factor", F(8)}, {"low_freq_factor", I(1)}, {"high_freq_factor", I(4)},
        {"original_max_position_embeddings", I(8192)}},
       [](double b, int d) { return llama3Freqs(b, d, 8, 1, 4, 8192); }},
      {"yarn",
       {{"type", S("yarn")}, {"factor", F(8)}, {"original_max_position_embeddings", I(4096)}, {"mscale", F(1)},
        {"mscale_all_dim", F(0.5f)}},
       [](double b, int d) { return yarnFreqs(b, d, 8, 4096, 32, 1); }, 1.0, yarnM},
      {"deepseek_yarn defaults", {{"type", S("deepseek_yarn")}},
       [](double b, int d) { return yarnFreqs(b, d, 32, 4096, 32, 1); }, 1.0,
       (0.1 * std::log(32.0) + 1) / 1.0},
      {"longrope",
       {{"type", S("longrope")}, {"original_max_position_embeddings", I(4096)}, {"short_factor", Fs(shortF)},
        {"long_factor", Fs(longF)}},
       [&](double b, int d) {
         std::vector<double> f = baseFreqs(b, d);
         for (int i = 0; i < d / 2; ++i) f[i] *= longF[i];
         return f;
       },
       1.0, suScale},
  };

  mx::random::seed(3);
  mx::array x = mx::random::normal({B, H, L, Dfull});
  std::vector<float> xs = toVector(x);
  for (const KindCase& c : cases) {
    for (bool traditional : {false, true}) {
      auto layer = initializeRope(dims, float(base), traditional, c.config, std::nullopt);
      std::vector<double> inv = inverse(c.freqs(base, dims));
      for (double& v : inv) v *= c.angleScale;
      // Longrope is checked against the split-half pairing even when traditional is requested.
      const bool suLike = c.name == "longrope";  // always the split-half pairing
      const bool trad = traditional && !suLike;
      std::string what = c.name + (traditional ? " traditional" : "");
      // One integer offset, 9000, is past both 4096 and 8192; the tolerance is 4e-3 absolute on
      // the float32 output.
      expectNear(toVector((*layer)(x, 9000)), rotateReference(xs, B, H, L, Dfull, dims, trad, inv, {9000}, c.preScale),
                 4e-3, what + " int offset");
      // One int32 offset per batch row; the reference gives row 0 position 9000 + l and row 1
      // position 12 + l.
      mx::array offsets(std::vector<int32_t>{9000, 12}, {2}, mx::int32);
      expectNear(toVector((*layer)(x, offsets)),
                 rotateReference(xs, B, H, L, Dfull, dims, trad, inv, {9000, 12}, c.preScale), 4e-3,
                 what + " per-row offsets");
    }
  }
}

// The frequency tables themselves, tightly: a formula slip shows here even
// where the rotation tolerance would hide it.
TEST(RoPEKinds, FrequencyTablesMatchDoubleFormulas) {
  // Comparing the ratio to 1 holds small and large divisors to the same relative precision.
  auto relClose = [](const mx::array& got, const std::vector<double>& want, const char* what) {
    std::vector<float> g = toVector(got);
    ASSERT_EQ(g.size(), want.size()) << what;
    for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i] / want[i], 1.0, 2e-5) << what << " pair " << i;
  };
  Llama3RoPE llama(128, 131072, false, 500000.0f,
                   RoPEScalingConfig{{"factor", F(8)}, {"low_freq_factor", F(1)}, {"high_freq_factor", F(4)},
                                     {"original_max_position_embeddings", I(8192)}});
  relClose(llama.freqs(), llama3Freqs(500000, 128, 8, 1, 4, 8192), "llama3");
  YarnRoPE yarn(128, false, 163840, 10000.0f, 40.0f, 4096, 32.0f, 1.0f, 1.0f, 1.0f);
  relClose(yarn.freqs(), yarnFreqs(10000, 128, 40, 4096, 32, 1), "yarn");
  EXPECT_FLOAT_EQ(yarn.mscale(), 1.0f);
  DynamicNTKAlphaRoPE ntk(64, 10000.0f, 1000.0f);
  // The expected base becomes 10000 · 1000^(64/62), an exponent of d / (d - 2) with d = 64.
  relClose(ntk.freqs(), baseFreqs(10000 * std::pow(1000.0, 64.0 / 62.0), 64), "ntk alpha");
}

TEST(RoPEKinds, ProportionalRotatesTheLeadingPairsOfEachHalf) {
  // dims 16 of a 20-wide head, partial factor 0.5: rotatedDims 8, pairs (j, 8 + j) for j < 4.
  const int D = 20, dims = 16;
  ProportionalRoPE layer(dims, false, 10000.0f, RoPEScalingConfig{{"partial_rotary_factor", F(0.5f)}, {"factor", F(2)}});
  ASSERT_EQ(layer.rotatedDims(), 8);
  mx::random::seed(5);
  mx::array x = mx::random::normal({1, 1, 2, D});
  std::vector<float> xs = toVector(x), got = toVector(layer(x, 5000));
  for (int l = 0; l < 2; ++l) {
    const double p = 5000 + l;
    const float* row = xs.data() + l * D;
    const float* out = got.data() + l * D;
    for (int j = 0; j < dims / 2; ++j) {
      if (j < 4) {
        // The angle is halved by factor 2, and the exponent uses the full 16 dims, not the 8
        // rotated ones; for j = 0, a = 5000 / 2 = 2500.
        double a = p / (2.0 * std::pow(10000.0, 2.0 * j / dims));
        double x0 = row[j], x1 = row[8 + j];
        EXPECT_NEAR(out[j], x0 * std::cos(a) - x1 * std::sin(a), 3e-3);
        EXPECT_NEAR(out[8 + j], x0 * std::sin(a) + x1 * std::cos(a), 3e-3);
      } else {
        // Pairs 4 to 7 and their partners must pass through bit for bit.
        EXPECT_EQ(out[j], row[j]);
        EXPECT_EQ(out[8 + j], row[8 + j]);
      }
    }
    // Features from `dims` to the end of the head are also copied unchanged.
    for (int t = dims; t < D; ++t) EXPECT_EQ(out[t], row[t]);
  }
  // 0.05 · 16 = 0.8 gives 0 rotated dims, and the layer must then return x exactly.
  ProportionalRoPE none(16, false, 10000.0f, RoPEScalingConfig{{"partial_rotary_factor", F(0.05f)}});
  EXPECT_EQ(none.rotatedDims(), 0);
  EXPECT_TRUE(mx::array_equal(none(x, 7), x));
}

TEST(RoPEKinds, SuScaledScaleAndFactorLengths) {
  std::vector<float> ones(32, 1.0f);
  // Without the extra argument the scale comes out as exactly 1; passing 1.5 sets it directly.
  EXPECT_FLOAT_EQ(SuScaledRoPE(64, 10000.0f, 2048, 4096, ones, ones).scale(), 1.0f);
  EXPECT_FLOAT_EQ(SuScaledRoPE(64, 10000.0f, 2048, 4096, ones, ones, std::nullopt, 1.5f).scale(), 1.5f);
  // Factor lists of another length than dims / 2 are refused, not read past.
  std::vector<float> shortList(3, 1.0f);
  // Lists of 3 values where dims / 2 = 32 are expected throw `ModelFactoryError` for either
  // argument position.
  EXPECT_THROW(SuScaledRoPE(64, 10000.0f, 8192, 4096, ones, shortList), ModelFactoryError);
  EXPECT_THROW(SuScaledRoPE(64, 10000.0f, 8192, 4096, shortList, ones), ModelFactoryError);
  RoPEScalingConfig bad{{"type", S("longrope")},
                        {"original_max_position_embeddings", I(4096)},
                        {"short_factor", Fs(ones)},
                        {"long_factor", Fs(shortList)}};
  // The same length error reached through the factory must name `long_factor`, the expected 32 and
  // the 3 received.
  try {
    initializeRope(64, 10000.0f, false, bad, 8192);
    FAIL() << "expected an error";
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Invalid model configuration: SuScaledRoPE long_factor must hold 32 values (dims / 2), got 3");
  }
}

TEST(RoPEFactory, KindSelectionAndUnbuildableDictionaries) {
  // `dynamic_pointer_cast` yields null unless the built layer is that exact kind or derives from
  // it.
  auto standard = [](const std::shared_ptr<RoPELayer>& l) { return std::dynamic_pointer_cast<StandardRoPE>(l); };
  EXPECT_TRUE(standard(initializeRope(64, 1e4f, false, std::nullopt, std::nullopt)));
  EXPECT_TRUE(standard(initializeRope(64, 1e4f, false, RoPEScalingConfig{}, std::nullopt)));
  // A numeric "type" (unvalidated) falls back to the plain layer.
  EXPECT_TRUE(standard(initializeRope(64, 1e4f, false, RoPEScalingConfig{{"type", I(3)}}, std::nullopt)));
  // "type" wins over "rope_type".
  auto l = initializeRope(64, 1e4f, false, RoPEScalingConfig{{"type", S("linear")}, {"rope_type", S("llama3")}, {"factor", I(4)}},
                          std::nullopt);
  ASSERT_TRUE(standard(l));
  // A linear type with factor 4 builds the standard layer with scale 1/4; without a factor the
  // scale is 1.
  EXPECT_FLOAT_EQ(standard(l)->scale(), 0.25f);
  EXPECT_FLOAT_EQ(standard(initializeRope(64, 1e4f, false, RoPEScalingConfig{{"type", S("linear")}}, std::nullopt))->scale(), 1.0f);
  EXPECT_TRUE(std::dynamic_pointer_cast<Llama3RoPE>(
      initializeRope(64, 1e4f, false, RoPEScalingConfig{{"rope_type", S("llama3")}}, std::nullopt)));
  // "telechat3-yarn" selects the yarn layer.
  EXPECT_TRUE(std::dynamic_pointer_cast<YarnRoPE>(
      initializeRope(64, 1e4f, false, RoPEScalingConfig{{"type", S("telechat3-yarn")}}, std::nullopt)));

  struct Bad {
    RoPEScalingConfig config;
    int dims;
    const char* message;
  };
  std::vector<float> f32(32, 1.0f);
  // Each entry names the exact message after the fixed prefix, or null when any
  // `invalidConfiguration` error will do. A float `original_max_position_embeddings` gets the same
  // message as a missing one, and an odd dims of 63 is refused for yarn.
  std::vector<Bad> bad = {
      {{{"type", S("dynamic")}}, 64, "Unsupported RoPE type: dynamic"},
      {{{"type", S("longrope")}}, 64, "longrope requires original_max_position_embeddings"},
      {{{"type", S("longrope")}, {"original_max_position_embeddings", F(4096)}}, 64,
       "longrope requires original_max_position_embeddings"},
      {{{"type", S("longrope")}, {"original_max_position_embeddings", I(4096)}}, 64, "longrope requires short_factor"},
      {{{"type", S("longrope")}, {"original_max_position_embeddings", I(4096)}, {"short_factor", Fs(f32)}}, 64,
       "longrope requires long_factor"},
      {{{"type", S("yarn")}}, 63, "YarnRoPE requires a positive even dimension count, got 63"},
      {{{"type", S("yarn")}, {"beta_fast", F(0)}}, 64, nullptr},
      // Values that would make every rotation NaN.
      {{{"type", S("linear")}, {"factor", F(0)}}, 64, nullptr},
      {{{"type", S("llama3")}, {"factor", F(0)}}, 64, nullptr},
      {{{"type", S("yarn")}, {"factor", F(-2)}}, 64, nullptr},
      {{{"type", S("proportional")}, {"factor", F(0)}}, 64, nullptr},
      {{{"type", S("proportional")}, {"partial_rotary_factor", F(2)}}, 64, nullptr},
      {{{"type", S("longrope")},
        {"original_max_position_embeddings", I(4096)},
        {"short_factor", Fs(f32)},
        {"long_factor", Fs(std::vector<float>(32, -1.0f))}},
       64, nullptr},
  };
  for (const Bad& b : bad) {
    try {
      initializeRope(b.dims, 1e4f, false, b.config, std::nullopt);
      // A config that builds without error is recorded and the loop goes on; an exception of
      // another type escapes the catch and ends the test.
      ADD_FAILURE() << "no error for " << (b.message ? b.message : "a case without message");
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      if (b.message) {
        EXPECT_EQ(std::string(e.what()), std::string("Invalid model configuration: ") + b.message);
      }
    }
  }
  // Constructing `Llama3RoPE` directly with no scaling config throws.
  EXPECT_THROW(Llama3RoPE(64, 2048, false, 1e4f, std::nullopt), ModelFactoryError);
}

TEST(RoPEValidation, MessagesInOrder) {
  struct Case {
    RoPEScalingConfig config;
    const char* message;  // nullptr: valid
  };
  // Messages are checked case by case. A non-string `rope_type` is ignored when `type` is a
  // string. A one-element int list or a bool passes as numeric, but a two-element list does not.
  // For longrope a scalar factor passes, and a float list of any length is accepted here. An
  // integer `mrope_section` gets the "three positive integers" message, while string and float get
  // "array of integers".
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{{"factor", F(2)}}, nullptr},
      {{{"type", I(1)}}, "type must be a string"},
      {{{"rope_type", S("dynamic")}}, "unsupported type 'dynamic'"},
      {{{"type", S("linear")}, {"rope_type", I(1)}}, nullptr},
      {{{"type", S("linear")}, {"factor", S("4")}}, "factor must be numeric"},
      {{{"type", S("linear")}, {"factor", Is({4, 5})}}, "factor must be numeric"},
      {{{"type", S("llama3")}, {"low_freq_factor", Is({1})}}, nullptr},
      {{{"type", S("llama3")}, {"low_freq_factor", B(true)}}, nullptr},
      {{{"type", S("llama3")}, {"low_freq_factor", Is({1, 2})}}, "low_freq_factor must be numeric"},
      {{{"type", S("llama3")}, {"high_freq_factor", S("4")}}, "high_freq_factor must be numeric"},
      {{{"type", S("llama3")}, {"original_max_position_embeddings", Fs({1, 2})}},
       "original_max_position_embeddings must be numeric"},
      {{{"type", S("longrope")}, {"original_max_position_embeddings", F(4096)}},
       "longrope requires original_max_position_embeddings"},
      {{{"type", S("longrope")}, {"original_max_position_embeddings", Is({4096})}},
       "longrope requires numeric short_factor"},
      {{{"type", S("longrope")}, {"original_max_position_embeddings", I(4096)}, {"short_factor", S("x")}},
       "longrope requires numeric short_factor"},
      {{{"type", S("longrope")}, {"original_max_position_embeddings", I(4096)}, {"short_factor", F(1)}},
       "longrope requires numeric long_factor"},
      {{{"type", S("longrope")},
        {"original_max_position_embeddings", I(4096)},
        {"short_factor", F(1)},
        {"long_factor", Fs({1, 2})}},
       nullptr},
      {{{"type", S("mrope")}, {"mrope_section", Is({16, 24, 24})}}, nullptr},
      {{{"type", S("mrope")}, {"mrope_section", Is({0, 24, 24})}}, "mrope_section must contain three positive integers"},
      {{{"type", S("mrope")}, {"mrope_section", Is({16, 24})}}, "mrope_section must contain three positive integers"},
      {{{"type", S("mrope")}, {"mrope_section", I(8)}}, "mrope_section must contain three positive integers"},
      {{{"type", S("mrope")}, {"mrope_section", S("16")}}, "mrope_section must be an array of integers"},
      {{{"type", S("mrope")}, {"mrope_section", F(16)}}, "mrope_section must be an array of integers"},
      {{{"type", S("mrope")}}, "mrope_section must be an array of integers"},
      {{{"type", S("yarn")}, {"factor", F(40)}}, nullptr},
  };
  // Acceptance passes only when no message is expected; a rejection must carry the context string
  // and the expected message after the fixed prefix.
  for (const Case& c : cases) {
    try {
      validateRoPEConfiguration(c.config, "Qwen3Configuration.rope_scaling");
      EXPECT_EQ(c.message, nullptr) << "accepted, expected: " << c.message;
    } catch (const ModelFactoryError& e) {
      ASSERT_NE(c.message, nullptr) << "rejected: " << e.what();
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid model configuration: Qwen3Configuration.rope_scaling: ") + c.message);
    }
  }
  // A missing config is accepted, and the third argument adds kinds to the accepted set, so
  // "dynamic" passes.
  EXPECT_NO_THROW(validateRoPEConfiguration(std::nullopt, "X"));
  EXPECT_NO_THROW(validateRoPEConfiguration(RoPEScalingConfig{{"type", S("dynamic")}}, "X",
                                            std::set<std::string>{"dynamic", "default"}));
}

TEST(RoPEApplication, OffsetFormsAndCacheAbsence) {
  StandardRoPE rope(8, false, 10000.0f, 1.0f);
  mx::random::seed(9);
  mx::array x = mx::random::normal({2, 1, 3, 8});
  // A null cache pointer must give exactly the rotation at offset 0.
  EXPECT_TRUE(mx::array_equal(applyRotaryPosition(rope, x, static_cast<const KVCache*>(nullptr)), rope(x, 0)));
  EXPECT_TRUE(mx::array_equal(applyRotaryPosition(rope, x, RoPEOffset::scalar(17)), rope(x, 17)));
  mx::array offs(std::vector<int32_t>{4, 40}, {2}, mx::int32);
  // With per-row offsets 4 and 40, each batch row must match the same row of a whole-batch call at
  // its own offset.
  mx::array perRow = applyRotaryPosition(rope, x, RoPEOffset::batch(offs));
  mx::array row1 = mx::slice(perRow, {1, 0, 0, 0}, {2, 1, 3, 8});
  EXPECT_TRUE(mx::allclose(row1, mx::slice(rope(x, 40), {1, 0, 0, 0}, {2, 1, 3, 8}), 1e-6, 1e-6));
  EXPECT_TRUE(mx::allclose(mx::slice(perRow, {0, 0, 0, 0}, {1, 1, 3, 8}),
                           mx::slice(rope(x, 4), {0, 0, 0, 0}, {1, 1, 3, 8}), 1e-6, 1e-6));
}

}  // namespace
}  // namespace orvane
