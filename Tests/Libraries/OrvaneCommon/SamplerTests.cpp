// Samplers, their row kernels, penalties, chained processors, generation
// components and prefill chunking.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/Detail/SamplerKernels.h"
#include "Libraries/OrvaneCommon/Generation/GenerationError.h"
#include "Libraries/OrvaneCommon/Generation/LogitSampler.h"
#include "Libraries/OrvaneCommon/Generation/PenaltyProcessor.h"
#include "Libraries/OrvaneCommon/GenerationComponents.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/ops.h"
#include "Platform/Concurrency/Task.h"

namespace orvane {
namespace {

// Infinity is used both for rows of -inf logits and as one of the temperatures the samplers must
// refuse.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Draws n logits from a normal distribution with standard deviation `scale`, seeded so every case
// is reproducible; callers pass different seeds per size so rows differ.
std::vector<float> randomLogits(std::size_t n, unsigned seed, float scale = 4.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Wraps a vector as a [1, n] float array, the single-row batch shape the samplers and processors
// take.
mx::array row(const std::vector<float>& v) { return mx::array(v.data(), {1, static_cast<int>(v.size())}); }

// Reads the single element of a one-row sample as a token id, so it fits only results with exactly
// one element.
std::uint32_t token(const mx::array& a) { return a.item<std::uint32_t>(); }

// Builds the 1-D int32 id array that penalty contexts and processors receive as a prompt.
mx::array promptOf(const std::vector<std::int32_t>& ids) {
  return mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32);
}

// ---- choice of sampler

TEST(SamplerChoice, FollowsTemperatureAndActiveFilters) {
  // One parameter set and the name of the sampler class GenerateParameters::sampler() is expected
  // to build for it.
  struct Case {
    float temperature, topP;
    std::int64_t topK;
    float minP;
    const char* kind;
  };
  // Temperature 0 gives argmax whatever the filters are; top-p of 1, 0 or below, top-k of 0 and
  // min-p of 0 all count as off and give categorical; any one filter in force gives the top-p
  // sampler.
  const Case cases[] = {
      {0.0f, 0.9f, 40, 0.0f, "argmax"},     {0.7f, 1.0f, 0, 0.0f, "categorical"},
      {0.7f, 0.0f, 0, 0.0f, "categorical"}, {0.7f, -1.0f, 0, 0.0f, "categorical"},
      {0.7f, 1.0f, 50, 0.0f, "topP"},       {0.7f, 0.9f, 0, 0.0f, "topP"},
      {0.7f, 1.0f, 0, 0.05f, "topP"},
  };
  for (const Case& c : cases) {
    GenerateParameters p;
    p.temperature = c.temperature;
    p.topP = c.topP;
    p.topK = c.topK;
    p.minP = c.minP;
    p.seed = 3;
    const auto sampler = p.sampler();
    // The concrete class is found by dynamic_cast, and "?" marks any other type so the mismatch
    // shows in the failure message.
    const std::string kind = dynamic_cast<const ArgMaxSampler*>(sampler.get())         ? "argmax"
                             : dynamic_cast<const CategoricalSampler*>(sampler.get()) ? "categorical"
                             : dynamic_cast<const TopPSampler*>(sampler.get())        ? "topP"
                                                                                      : "?";
    EXPECT_EQ(kind, c.kind) << c.temperature << " " << c.topP << " " << c.topK << " " << c.minP;
  }
  // With only top-k set, the chosen sampler must carry top-k 50 and leave top-p and min-p empty
  // rather than holding off values.
  GenerateParameters p;
  p.temperature = 0.7f;
  p.topK = 50;
  const auto chosen = p.sampler();
  const auto* s = dynamic_cast<const TopPSampler*>(chosen.get());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->topP());
  EXPECT_EQ(s->topK(), 50);
  EXPECT_FALSE(s->minP());
  // The defaults: categorical sampling at 0.6 and no penalty processor.
  EXPECT_NE(dynamic_cast<const CategoricalSampler*>(GenerateParameters{}.sampler().get()), nullptr);
  EXPECT_EQ(GenerateParameters{}.processor(), nullptr);
}

TEST(SamplerChoice, RefusesNegativeNaNAndInfiniteTemperature) {
  // NaN and +inf are refused along with negatives, through the parameters and through both sampler
  // constructors directly.
  for (float t : {-0.5f, std::nanf(""), kInf}) {
    GenerateParameters p;
    p.temperature = t;
    // sampler() must throw GenerateParametersError of kind invalidTemperature, with "temperature"
    // in its message; reaching the next line means the value was accepted.
    try {
      (void)p.sampler();
      ADD_FAILURE() << "accepted " << t;
    } catch (const GenerateParametersError& e) {
      EXPECT_EQ(e.kind(), GenerateParametersError::Case::invalidTemperature);
      EXPECT_NE(std::string(e.what()).find("temperature"), std::string::npos);
    }
    // The constructors check the temperature themselves, so building a sampler without
    // GenerateParameters cannot bypass the check.
    EXPECT_THROW(CategoricalSampler(t, 1), GenerateParametersError);
    EXPECT_THROW(TopPSampler(t, 0.9f, 0, 0.0f, 1), GenerateParametersError);
  }
}

// ---- row kernels, at every instruction-set level the machine has

class SamplerKernelLevels : public ::testing::TestWithParam<mx::cpu::IsaLevel> {
 protected:
  // Levels above what the CPU supports are skipped; otherwise the previous active level is saved
  // so TearDown can put it back.
  void SetUp() override {
    if (GetParam() > mx::cpu::supportedIsaLevel()) GTEST_SKIP() << "level not offered by this CPU";
    previous_ = mx::cpu::setActiveIsaLevel(GetParam());
  }
  // Restoring the level keeps a forced instruction set from leaking into later tests.
  void TearDown() override { mx::cpu::setActiveIsaLevel(previous_); }
  // Starts at scalar, so a skipped SetUp makes TearDown set the scalar level.
  mx::cpu::IsaLevel previous_ = mx::cpu::IsaLevel::scalar;
};

TEST_P(SamplerKernelLevels, MatchScalarReference) {
  // Lengths of 1, odd sizes and sizes around 32 exercise leftover elements that do not fill whole
  // blocks; 151936 is a full-size vocabulary row.
  for (std::size_t n : {1u, 7u, 31u, 32u, 33u, 100u, 4099u, 151936u}) {
    std::vector<float> v = randomLogits(n, unsigned(n));
    // Only longer rows get a NaN and two equal peaks of 50; for n = 100 these are v[33] = NaN,
    // v[50] = 50 and v[99] = 50, so the expected index is 50.
    if (n > 40) {
      v[n / 3] = std::nanf("");
      v[n / 2] = 50.0f;
      v[n - 1] = 50.0f;  // a tie: the first wins
    }
    double sum = 0.0;
    std::size_t best = 0;
    float m = -kInf;
    // Strict > means a NaN never becomes the maximum and, of equal values, the first index is
    // kept.
    for (std::size_t i = 0; i < n; ++i) {
      if (v[i] > m) {
        m = v[i];
        best = i;
      }
    }
    // The reference sum is taken in double over exp(x - max) with NaNs skipped; the kernel's sum,
    // called with 1.0f as its last argument, must agree to a relative 1e-5.
    for (float x : v)
      if (!std::isnan(x)) sum += std::exp(double(x) - m);
    EXPECT_EQ(detail::argmaxRow(v.data(), n), best) << n;
    EXPECT_EQ(detail::maxRow(v.data(), n), m) << n;
    EXPECT_NEAR(detail::sumExpRow(v.data(), n, m, 1.0f) / sum, 1.0, 1e-5) << n;
  }
  // In an all -inf row nothing beats the starting value, so argmaxRow must return index 0.
  const std::vector<float> flat(64, -kInf);
  EXPECT_EQ(detail::argmaxRow(flat.data(), flat.size()), 0u);
}

// Names each instantiation by isaLevelName so failures show which instruction set ran.
INSTANTIATE_TEST_SUITE_P(Levels, SamplerKernelLevels,
                         ::testing::Values(mx::cpu::IsaLevel::scalar, mx::cpu::IsaLevel::avx2),
                         [](const auto& info) { return std::string(mx::cpu::isaLevelName(info.param)); });

// The filters as written out in full: sort ascending (stable), running sum of
// probabilities, then min-p against the best log-probability, then top-k.
std::vector<std::uint32_t> referenceKept(const std::vector<float>& x, std::optional<float> topP,
                                         std::optional<std::int64_t> topK, std::optional<float> minP) {
  const std::size_t n = x.size();
  // Shifting by the maximum before exponentiating keeps exp from overflowing; lp then holds exact
  // log-probabilities x - m - log z.
  const double m = *std::max_element(x.begin(), x.end());
  double z = 0;
  for (float v : x) z += std::exp(v - m);
  std::vector<double> lp(n);
  for (std::size_t i = 0; i < n; ++i) lp[i] = x[i] - m - std::log(z);
  std::vector<bool> keep(n, true);
  // Walking from the least likely entry, each entry is dropped while the running sum is at most 1
  // - topP; for p = (0.5, 0.3, 0.2) and topP 0.1 the sums 0.2 and 0.5 drop two entries and 1.0
  // keeps the best.
  if (topP) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps equal probabilities in index order, so of tied entries the lower index
    // is dropped first.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return lp[a] < lp[b]; });
    double running = 0;
    for (std::size_t i : order) {
      running += std::exp(lp[i]);
      if (!(running > 1.0 - *topP)) keep[i] = false;
    }
  }
  if (minP) {
    // The min-p threshold is measured from the best log-probability of the whole row, including
    // entries top-p already removed.
    const double best = *std::max_element(lp.begin(), lp.end());
    for (std::size_t i = 0; i < n; ++i)
      if (lp[i] < best + std::log(double(*minP))) keep[i] = false;
  }
  std::vector<std::uint32_t> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) kept.push_back(std::uint32_t(i));
  // Top-k runs last on the survivors, ranked by raw logit; std::sort does not fix the order of
  // ties, one reason the test allows a difference of one entry.
  if (topK && std::size_t(*topK) < kept.size()) {
    std::sort(kept.begin(), kept.end(), [&](auto a, auto b) { return x[a] > x[b]; });
    kept.resize(std::size_t(*topK));
  }
  // Index order makes the result comparable with std::includes.
  std::sort(kept.begin(), kept.end());
  return kept;
}

TEST(SamplerFilters, KeepTheSameEntriesAsTheFullSortReference) {
  struct Case {
    std::optional<float> topP;
    std::optional<std::int64_t> topK;
    std::optional<float> minP;
  };
  const Case cases[] = {{0.9f, {}, {}},  {0.5f, {}, {}},     {0.999f, {}, {}},  {{}, 40, {}},
                        {{}, {}, 0.05f}, {0.9f, 20, 0.01f}, {0.95f, 1, {}},   {{}, 100000, {}}};
  // One scratch buffer is reused by every call; filteredCandidates writes the kept candidates to
  // its front and returns their count.
  std::vector<detail::SamplerCandidate> scratch;
  for (std::size_t n : {50u, 4096u, 151936u}) {
    for (float scale : {1.0f, 6.0f}) {
      // The seed mixes size and scale, so each of the six rows is different; scale 1 gives flat
      // distributions and 6 peaked ones.
      const std::vector<float> x = randomLogits(n, unsigned(n + scale), scale);
      for (const Case& c : cases) {
        const std::size_t keep = detail::filteredCandidates(x.data(), n, {c.topP, c.topK, c.minP}, scratch);
        std::vector<std::uint32_t> got;
        // Only the first `keep` entries of scratch belong to this call, and their order is not
        // relied on, so they are sorted before comparing.
        for (std::size_t j = 0; j < keep; ++j) got.push_back(scratch[j].index);
        std::sort(got.begin(), got.end());
        const auto want = referenceKept(x, c.topP, c.topK, c.minP);
        // A boundary entry may differ only by rounding of the running sum.
        EXPECT_LE(std::max(got.size(), want.size()) - std::min(got.size(), want.size()), 1u)
            << n << " scale " << scale << " topP " << c.topP.value_or(-1) << " topK " << c.topK.value_or(-1);
        // Containment of the smaller set in the larger, together with the size check, means the
        // two sets differ by at most one boundary entry.
        const auto& small = got.size() <= want.size() ? got : want;
        const auto& large = got.size() <= want.size() ? want : got;
        EXPECT_TRUE(std::includes(large.begin(), large.end(), small.begin(), small.end()));
      }
    }
  }
}

TEST(SamplerFilters, SpecialRows) {
  std::vector<detail::SamplerCandidate> scratch;
  // Best token at probability 0.5 with top-p 0.1: only it survives.
  std::vector<float> x = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
  // Ascending running sums are 0.2, 0.5 and 1.0 against 1 - 0.1 = 0.9, so only index 0 survives.
  ASSERT_EQ(detail::filteredCandidates(x.data(), x.size(), {0.1f, {}, {}}, scratch), 1u);
  EXPECT_EQ(scratch[0].index, 0u);
  // Top-k above the vocabulary keeps everything.
  EXPECT_EQ(detail::filteredCandidates(x.data(), x.size(), {{}, 50, {}}, scratch), 3u);
  // Of equal entries at the top-k boundary, the later index is kept.
  std::vector<float> ties = {1.0f, 2.0f, 2.0f, 2.0f};
  ASSERT_EQ(detail::filteredCandidates(ties.data(), ties.size(), {{}, 2, {}}, scratch), 2u);
  EXPECT_EQ((std::set<std::uint32_t>{scratch[0].index, scratch[1].index}), (std::set<std::uint32_t>{2, 3}));
  std::vector<float> wide(4000, 1.0f);
  wide[10] = wide[20] = wide[30] = 2.0f;  // the heap path: k well below V
  ASSERT_EQ(detail::filteredCandidates(wide.data(), wide.size(), {{}, 2, {}}, scratch), 2u);
  // Three entries tie at 2.0 for two places, and the kept ones are 20 and 30, the later indices,
  // as in the short row above.
  EXPECT_EQ((std::set<std::uint32_t>{scratch[0].index, scratch[1].index}), (std::set<std::uint32_t>{20, 30}));
  // min-p: entries below best + log(minP) go; the best always stays.
  std::vector<float> mp = {-0.2f, -0.2f + std::log(0.1f) + 0.01f, -0.2f + std::log(0.1f) - 0.01f, -9.0f};
  // Entry 1 sits 0.01 above the threshold and stays, entry 2 sits 0.01 below and goes, and -9
  // goes, leaving two.
  ASSERT_EQ(detail::filteredCandidates(mp.data(), mp.size(), {{}, {}, 0.1f}, scratch), 2u);
  // With min-p above 1, log(minP) is positive and the threshold lies above the best entry, so even
  // the best is removed.
  EXPECT_EQ(detail::filteredCandidates(mp.data(), mp.size(), {{}, {}, 2.0f}, scratch), 0u);
  std::vector<float> dead = {-kInf, std::nanf(""), -kInf};
  // A row of only -inf and NaN must yield no candidates, with every filter on.
  EXPECT_EQ(detail::filteredCandidates(dead.data(), dead.size(), {0.9f, 5, 0.1f}, scratch), 0u);
}

// ---- samplers

TEST(Samplers, ArgMaxPerRowInEveryFloatType) {
  // Two rows of 1000 with a peak of 99 at column 417 in row 0 and at column 3 in row 1 (flat index
  // 1003).
  std::vector<float> v = randomLogits(2 * 1000, 5);
  v[417] = 99.0f;
  v[1000 + 3] = 99.0f;
  const mx::array logits(v.data(), {2, 1000});
  // The peak lies far above normal draws of scale 4, so rounding to bfloat16 or float16 is not
  // expected to move the winner.
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array out = ArgMaxSampler().sample(mx::astype(logits, t));
    // One token per batch row, as a 1-D array of length 2.
    ASSERT_EQ(out.shape(), mx::Shape{2});
    EXPECT_EQ(out.data<std::uint32_t>()[0], 417u);
    EXPECT_EQ(out.data<std::uint32_t>()[1], 3u);
  }
  // The last position of a [1, L, V] view.
  const mx::array seq = mx::reshape(logits, {1, 2, 1000});
  // The slice of position 1 is a view starting partway into the buffer; the sampler must read from
  // that offset to find index 3.
  EXPECT_EQ(token(ArgMaxSampler().sample(mx::reshape(mx::slice(seq, {0, 1, 0}, {1, 2, 1000}), {1, 1000}))), 3u);
  // A row with a zero-width vocabulary has nothing to choose and is refused with
  // std::invalid_argument.
  EXPECT_THROW(ArgMaxSampler().sample(mx::zeros({1, 0}, mx::float32)), std::invalid_argument);
}

TEST(Samplers, SeededSamplersRepeatTheirDraws) {
  const mx::array logits = row(randomLogits(151936, 9, 2.0f));
  // Twelve draws from one sampler instance, so the sampler's own random state advances between
  // calls.
  auto draws = [&](const LogitSampler& s) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 12; ++i) out.push_back(token(s.sample(logits)));
    return out;
  };
  // Two samplers built with the same seed must produce identical sequences, for both sampler
  // kinds.
  EXPECT_EQ(draws(TopPSampler(0.8f, 0.95f, 0, 0.0f, 42)), draws(TopPSampler(0.8f, 0.95f, 0, 0.0f, 42)));
  EXPECT_EQ(draws(CategoricalSampler(1.0f, 42)), draws(CategoricalSampler(1.0f, 42)));
  const auto a = draws(CategoricalSampler(1.0f, 42));
  EXPECT_GT(std::set<std::uint32_t>(a.begin(), a.end()).size(), 1u);  // it does draw
  // A different seed is expected to change at least one of the twelve draws.
  EXPECT_NE(a, draws(CategoricalSampler(1.0f, 43)));
}

TEST(Samplers, DrawFrequenciesFollowTheTemperedDistribution) {
  // p = (0.1, 0.2, 0.7): at temperature 1 the draws follow p; at 0.5, p^2.
  const std::vector<float> x = {std::log(0.1f), std::log(0.2f), std::log(0.7f)};
  const mx::array logits = row(x);
  struct Case {
    float temperature;
    std::vector<double> expected;
  };
  // Temperature 0.5 raises p to the power 1/0.5 = 2: 0.01, 0.04 and 0.49 sum to 0.54, giving about
  // 0.019, 0.074 and 0.907.
  const double s2 = 0.01 + 0.04 + 0.49;
  for (const Case& c : {Case{1.0f, {0.1, 0.2, 0.7}}, Case{0.5f, {0.01 / s2, 0.04 / s2, 0.49 / s2}}}) {
    for (int kind = 0; kind < 2; ++kind) {
      std::unique_ptr<LogitSampler> s;
      if (kind == 0) s = std::make_unique<CategoricalSampler>(c.temperature, 7);
      else s = std::make_unique<TopPSampler>(c.temperature, 0.9999f, 0, 0.0f, 7);
      std::vector<int> counts(3, 0);
      // With 6000 draws the binomial standard deviation is at most sqrt(0.25 / 6000) ≈ 0.0065, so
      // the 0.025 tolerance is near four of them.
      constexpr int draws = 6000;
      for (int i = 0; i < draws; ++i) ++counts[token(s->sample(logits))];
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(counts[i] / double(draws), c.expected[i], 0.025) << kind << " " << i;
    }
  }
  // top-p 0.75 over (0.5, 0.3, 0.15, 0.05) keeps the first two only.
  const mx::array four = row({std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)});
  // Ascending sums 0.05 and 0.20 do not exceed 0.25 and are dropped; 0.5 does, so tokens 1 and 0
  // stay, and 400 draws should see both.
  TopPSampler nucleus(1.0f, 0.75f, 0, 0.0f, 1);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 400; ++i) seen.insert(token(nucleus.sample(four)));
  EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1}));
}

TEST(Samplers, BFloat16GivesTheChoiceOfItsFloat32Conversion) {
  const mx::array logits = mx::astype(row(randomLogits(3000, 11)), mx::bfloat16);
  const mx::array wide = mx::astype(logits, mx::float32);
  // Two samplers with equal settings and seed: one fed bfloat16, the other its float32 widening,
  // must pick the same token each time.
  TopPSampler a(0.9f, 0.9f, 20, 0.0f, 5), b(0.9f, 0.9f, 20, 0.0f, 5);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(token(a.sample(logits)), token(b.sample(wide)));
}

// ---- penalties

mx::array logitsWith(std::initializer_list<std::pair<int, float>> values, int vocabulary = 12) {
  // Builds a 12-entry row of 1.0 with chosen entries overridden.
  std::vector<float> v(std::size_t(vocabulary), 1.0f);
  for (auto [i, x] : values) v[std::size_t(i)] = x;
  return row(v);
}

std::vector<float> values(const mx::array& a) {
  // Converting to float32 and making the array contiguous lets the raw data pointer be read in
  // element order.
  const mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

TEST(Penalties, NumbersOfThePenaltyTables) {
  const mx::array logits = logitsWith({{7, 3.0f}, {9, -3.0f}, {4, 0.0f}});
  const mx::array window = promptOf({7, 7, 9, 4});
  RepetitionContext repetition(1.5f, 20);
  repetition.prompt(window);
  // Factor 1.5 divides positive logits (3 / 1.5 = 2) and multiplies negative ones (-3 * 1.5 =
  // -4.5), leaves 0 at 0 and leaves tokens outside the window alone.
  std::vector<float> r = values(repetition.process(logits));
  EXPECT_FLOAT_EQ(r[7], 2.0f);  // once, not twice
  EXPECT_FLOAT_EQ(r[9], -4.5f);
  EXPECT_FLOAT_EQ(r[4], 0.0f);
  EXPECT_FLOAT_EQ(r[1], 1.0f);

  // Presence subtracts 0.5 once per token that appears: 3 - 0.5 = 2.5; token 9 is absent from this
  // prompt and keeps -3.
  PresencePenaltyContext presence(0.5f, 20);
  presence.prompt(promptOf({7, 7}));
  r = values(presence.process(logits));
  EXPECT_FLOAT_EQ(r[7], 2.5f);
  EXPECT_FLOAT_EQ(r[9], -3.0f);

  // Frequency subtracts 0.5 per occurrence: token 7 twice gives 3 - 1.0 = 2.0, token 9 once gives
  // -3 - 0.5 = -3.5.
  FrequencyPenaltyContext frequency(0.5f, 20);
  frequency.prompt(promptOf({7, 7, 9}));
  r = values(frequency.process(logits));
  EXPECT_FLOAT_EQ(r[7], 2.0f);
  EXPECT_FLOAT_EQ(r[9], -3.5f);
  EXPECT_FLOAT_EQ(r[0], 1.0f);

  // Applied in order repetition, presence, frequency; every row alike.
  PenaltyProcessor all(repetition, presence, frequency);
  // The expected 3 / 1.5 - 0.5 - 0.5 = 1.0 counts token 7 once in the frequency term, so this
  // prompt replaces what the contexts saw earlier.
  all.prompt(promptOf({7}));
  // Two identical rows; the second row's token 7 sits at flat index 12 + 7.
  const mx::array batch = mx::concatenate({logits, logits}, 0);
  r = values(all.process(batch));
  EXPECT_FLOAT_EQ(r[7], 3.0f / 1.5f - 0.5f - 0.5f);
  EXPECT_FLOAT_EQ(r[12 + 7], r[7]);
}

TEST(Penalties, RingWindowFollowsPromptAndSamples) {
  // Thirty prompt ids, 100 to 129.
  std::vector<std::int32_t> thirty(30);
  std::iota(thirty.begin(), thirty.end(), 100);
  TokenRing ring(20);
  // Only the last 20 fit, 110 to 129; the full ring wraps its write index to 0, so slot 0 holds
  // the oldest, 110.
  ring.loadPrompt(std::span<const std::int32_t>(thirty));
  EXPECT_EQ(ring.count(), 20);
  EXPECT_EQ(ring.writeIndex(), 0);
  EXPECT_EQ(ring.window().front(), 110);
  // The next token overwrites slot 0, replacing 110, while the count stays at the capacity of 20.
  ring.append(7);
  EXPECT_EQ(ring.window()[0], 7);  // the oldest prompt token in the window goes first
  EXPECT_EQ(ring.count(), 20);

  TokenRing shortRing(20);
  // Five tokens leave the write index at 5; fifteen appends fill the ring to 20 and wrap the index
  // to 0.
  shortRing.loadPrompt(std::span<const std::int32_t>(thirty.data(), 5));
  EXPECT_EQ(shortRing.count(), 5);
  EXPECT_EQ(shortRing.writeIndex(), 5);
  for (int i = 0; i < 15; ++i) shortRing.append(i);
  EXPECT_EQ(shortRing.count(), 20);
  EXPECT_EQ(shortRing.writeIndex(), 0);

  // An empty window leaves the logits as they are until a token arrives.
  RepetitionContext empty(2.0f, 20);
  empty.prompt(mx::zeros({0}, mx::int32));
  const mx::array logits = logitsWith({{3, 4.0f}});
  EXPECT_EQ(values(empty.process(logits)), values(logits));
  // Once token 3 is sampled, it enters the window and its positive logit is divided: 4.0 / 2.0 =
  // 2.0.
  empty.didSample(mx::array({3u}));
  EXPECT_FLOAT_EQ(values(empty.process(logits))[3], 2.0f);

  // A window of size zero is refused.
  EXPECT_THROW(TokenRing(0), std::invalid_argument);
  TokenRing huge(std::int64_t(1) << 40);  // slots come with tokens, not with the size
  huge.append(1);
  EXPECT_EQ(huge.count(), 1);
}

TEST(Penalties, ProcessorOnlyForPenaltiesInForce) {
  struct Case {
    std::optional<float> repetition;
    std::int64_t repetitionContext;
    std::optional<float> frequency;
    bool built;
  };
  // A repetition factor of 0, a context size of 0, or no penalty at all builds no processor; a
  // repetition of 1.2 with context 20, or frequency alone, builds one.
  for (const Case& c : {Case{0.0f, 20, {}, false}, Case{1.2f, 0, {}, false}, Case{{}, 20, {}, false},
                        Case{1.2f, 20, {}, true}, Case{{}, 20, 0.3f, true}}) {
    GenerateParameters p;
    p.repetitionPenalty = c.repetition;
    p.repetitionContextSize = c.repetitionContext;
    p.frequencyPenalty = c.frequency;
    auto processor = p.processor();
    EXPECT_EQ(processor != nullptr, c.built);
    // The repetition context exists exactly when a repetition penalty was given, and presence is
    // never set in these cases.
    if (auto* pp = dynamic_cast<PenaltyProcessor*>(processor.get())) {
      EXPECT_EQ(pp->repetitionContext.has_value(), c.repetition.has_value());
      EXPECT_FALSE(pp->presenceContext);
    }
  }
}

// Adds a constant, or scales, and counts the tokens it saw.
class Affine : public LogitProcessor {
 public:
  // Scales after adding: process returns (logits + add) * scale.
  Affine(float add, float scale) : add(add), scale(scale) {}
  float add, scale;
  // Counts didSample calls so the test can tell whether a copy shares state with its source.
  int seen = 0;
  void prompt(const mx::array&) override {}
  mx::array process(const mx::array& logits) const override {
    return mx::multiply(mx::add(logits, mx::array(add)), mx::array(scale));
  }
  void didSample(const mx::array&) override { ++seen; }
  // Copies every field, including the current `seen` count.
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<Affine>(*this); }
};

TEST(Processors, ChainAppliesInOrderAndCopiesIndependently) {
  std::vector<std::unique_ptr<LogitProcessor>> list;
  list.push_back(std::make_unique<Affine>(1.0f, 1.0f));
  list.push_back(std::make_unique<Affine>(0.0f, 2.0f));
  ChainedLogitProcessor chain(std::move(list));
  EXPECT_FLOAT_EQ(values(chain.process(row({3.0f})))[0], 8.0f);  // (3 + 1) * 2
  // A sample reported to the copy must leave the original's first processor at zero, so the
  // chain's copy holds its own processors.
  auto copy = chain.copy();
  copy->didSample(mx::array({1u}));
  EXPECT_EQ(static_cast<Affine*>(chain.processors()[0].get())->seen, 0);
  EXPECT_NE(dynamic_cast<ChainedLogitProcessor*>(copy.get()), nullptr);
}

TEST(Components, ProcessorsAndValidatorsCombineInOrder) {
  GenerateParameters greedy;
  greedy.temperature = 0;
  // Greedy sampling with no penalties and no factory gives no processor, and with no validators
  // validate never throws.
  EXPECT_EQ(GenerationComponents{}.logitProcessor(greedy), nullptr);
  EXPECT_NO_THROW(GenerationComponents{}.validate(greedy));

  int calls = 0;
  // Each factory call counts itself through the captured reference, showing how many processors
  // logitProcessor builds.
  auto factory = [&calls](float add) {
    return [&calls, add] {
      ++calls;
      return std::unique_ptr<LogitProcessor>(std::make_unique<Affine>(add, 1.0f));
    };
  };
  GenerationComponents one;
  one.logitProcessorFactory = factory(1.0f);
  EXPECT_NE(dynamic_cast<Affine*>(one.logitProcessor(greedy).get()), nullptr);  // alone, not a chain

  GenerateParameters penalised = greedy;
  penalised.repetitionPenalty = 1.3f;
  auto withPenalty = one.logitProcessor(penalised);
  auto* chain = dynamic_cast<ChainedLogitProcessor*>(withPenalty.get());
  ASSERT_NE(chain, nullptr);
  // With a penalty in force the result becomes a chain whose first element is the
  // PenaltyProcessor, ahead of the factory's processor.
  EXPECT_NE(dynamic_cast<PenaltyProcessor*>(chain->processors()[0].get()), nullptr);

  calls = 0;
  // Each appendingLogitProcessor returns new components; building the processor calls both
  // factories once, so calls reaches 2.
  const GenerationComponents ab = GenerationComponents{}.appendingLogitProcessor(
      [&calls] { ++calls; return std::unique_ptr<LogitProcessor>(std::make_unique<Affine>(1.0f, 1.0f)); })
      .appendingLogitProcessor([&calls] { ++calls; return std::unique_ptr<LogitProcessor>(std::make_unique<Affine>(0.0f, 3.0f)); });
  auto p = ab.logitProcessor(greedy);
  EXPECT_EQ(calls, 2);
  // A then B gives (1 + 1) * 1 = 2, then (2 + 0) * 3 = 6; the reverse order would give 1 * 3 + 1 =
  // 4.
  EXPECT_FLOAT_EQ(values(p->process(row({1.0f})))[0], 6.0f);  // A then B

  std::vector<int> order;
  const GenerationComponents validators =
      GenerationComponents{}
          .appendingParameterValidator([&](const GenerateParameters&) {
            order.push_back(1);
            throw std::runtime_error("first");
          })
          .appendingParameterValidator([&](const GenerateParameters&) { order.push_back(2); });
  // Validators run in the order appended, and the first one's exception stops the rest, so only 1
  // is recorded.
  EXPECT_THROW(validators.validate(greedy), std::runtime_error);
  EXPECT_EQ(order, std::vector<int>{1});
}

// ---- prefill chunking

TEST(Prefill, StepSizeAndChunkLength) {
  PrefillParameters p;
  // With no step size set, the value passed in is used as is.
  EXPECT_EQ(p.resolvedStepSize(512), 512);
  p.stepSize = 0;
  // A step size of 0 resolves to 1.
  EXPECT_EQ(p.resolvedStepSize(512), 1);
  p.stepSize = 1000;
  // The second argument caps the step: 1000 is cut to 256, while 100 is below the cap and kept.
  EXPECT_EQ(p.resolvedStepSize(512, 256), 256);
  p.stepSize = 100;
  EXPECT_EQ(p.resolvedStepSize(512, 256), 100);
  p.stepSize.reset();
  // Balanced chunking splits 1000 into the fewest chunks of at most 512, two, of 500 each; 300
  // fits in one; 0 still gives 1.
  EXPECT_EQ(p.chunkLength(1000, 512), 500);
  EXPECT_EQ(p.chunkLength(300, 512), 300);
  EXPECT_EQ(p.chunkLength(0, 512), 1);
  p.chunking = PrefillParameters::Chunking::remainder;
  // Remainder chunking uses the full step and leaves the shorter piece for last.
  EXPECT_EQ(p.chunkLength(1000, 512), 512);
  p.chunking = PrefillParameters::Chunking::unchunked;
  // Unchunked has no chunk length.
  EXPECT_EQ(p.chunkLength(1000, 512), std::nullopt);
}

TEST(Prefill, ChunksCoverThePositionsBeforeTheReservedTail) {
  using Chunking = PrefillParameters::Chunking;
  using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::int64_t total, reserving;
    std::optional<std::int64_t> step;
    Chunking chunking;
    Ranges chunks;
    std::int64_t processed;
  };
  // A chunk starts only while more than `reserving` positions remain, and `processed` is the end
  // of the last chunk, or 0 if none ran; the {10, 3} case shows a chunk may run into the reserved
  // tail, ending at 8 with two positions left.
  const Case cases[] = {
      {1000, 1, {}, Chunking::balanced, {{0, 500}, {500, 999}}, 999},
      {1000, 1, 512, Chunking::remainder, {{0, 512}, {512, 999}}, 999},
      {1000, 512, 512, Chunking::remainder, {{0, 512}}, 512},
      {3, 1, {}, Chunking::balanced, {{0, 2}}, 2},
      {1, 1, {}, Chunking::balanced, {}, 0},
      {5, 0, 2, Chunking::balanced, {{0, 2}, {2, 4}, {4, 5}}, 5},
      {10, 3, 4, Chunking::balanced, {{0, 4}, {4, 8}}, 8},
      {10, 0, 4, Chunking::unchunked, {}, 0},
  };
  for (const Case& c : cases) {
    Ranges chunks;
    Ranges progress;
    // The progress callback reports (end of chunk, total) after each chunk, checked below against
    // the expected ranges.
    PrefillParameters p{c.step, c.chunking, [&](std::int64_t done, std::int64_t total) {
                          progress.push_back({done, total});
                        }};
    // 512 is the default step and std::nullopt leaves the step uncapped.
    const std::int64_t processed = p.forEachChunk(c.total, c.reserving, 512, std::nullopt,
                                                  [&](std::int64_t b, std::int64_t e) { chunks.push_back({b, e}); });
    EXPECT_EQ(chunks, c.chunks) << c.total << "/" << c.reserving;
    EXPECT_EQ(processed, c.processed);
    ASSERT_EQ(progress.size(), c.chunks.size());
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], Ranges::value_type(c.chunks[i].second, c.total));
  }
  platform::CancellationToken cancelled;
  cancelled.cancel();
  int bodies = 0;
  // A token cancelled before the call makes forEachChunk throw CancellationError before running
  // any chunk body.
  EXPECT_THROW(PrefillParameters{}.forEachChunk(100, 1, 16, std::nullopt, [&](auto, auto) { ++bodies; }, &cancelled),
               CancellationError);
  EXPECT_EQ(bodies, 0);
}

}  // namespace
}  // namespace orvane
