/*
 * Tests token sampling. Covered are the choice of sampler from ModelSamplingOptions, TopPSampler
 * filtering against log-probabilities computed in double, and the repetition, presence and
 * frequency penalty processors. Also covered are the TokenRing that holds recent tokens, prefill
 * chunk ranges and the text values of the tool-call policies. The helpers flatten and cast an mx
 * array and copy it into a host vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/Array/ops.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelCore/Sampling.h"

#include "Platform/Array/random.h"

using namespace sonarel;

namespace {

std::vector<float> values(const mx::array& a) {
  mx::array f = mx::astype(mx::flatten(a), mx::float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

std::vector<int> ints(const mx::array& a) {
  mx::array f = mx::astype(mx::flatten(a), mx::int32);
  return std::vector<int>(f.data<int>(), f.data<int>() + f.size());
}

}  // namespace

TEST(SamplerChoice, FromOptions) {
  struct Case { float temp, topP; std::int64_t topK; float minP; int kind; };  // 0 argmax, 1 categorical, 2 top-p
  // Temperature 0 picks argmax whatever the other options; with temperature above 0, the
  // categorical sampler is chosen only when no filter is set, and top-p, top-k or min-p alone
  // selects TopPSampler.
  for (auto c : {Case{0, 0.5f, 10, 0.1f, 0}, Case{0.7f, 1, 0, 0, 1}, Case{0.7f, 0.9f, 0, 0, 2},
                 Case{0.7f, 1, 5, 0, 2}, Case{0.7f, 0, 0, 0.05f, 2}}) {
    ModelSamplingOptions o;
    o.temperature = c.temp;
    o.topP = c.topP;
    o.topK = c.topK;
    o.minP = c.minP;
    auto s = o.makeKeyedSampler();
    int kind = dynamic_cast<ArgMaxSampler*>(s.get()) ? 0 : dynamic_cast<CategoricalSampler*>(s.get()) ? 1 : 2;
    EXPECT_EQ(kind, c.kind) << c.temp << " " << c.topP << " " << c.topK << " " << c.minP;
  }
  ModelSamplingOptions o;
  o.temperature = 0.7f;
  o.topP = 0.9f;
  auto s = o.makeKeyedSampler();
  auto* top = dynamic_cast<TopPSampler*>(s.get());
  ASSERT_TRUE(top);
  // Only the option that was set is held; top-k and min-p stay empty.
  EXPECT_TRUE(top->topP());
  EXPECT_FALSE(top->topK());
  EXPECT_FALSE(top->minP());
}

TEST(TopPSampler, FiltersAgainstReference) {
  std::vector<float> logits = {1.0f, 3.0f, 0.5f, 2.0f, -1.0f};
  mx::array a(logits.data(), {1, 5});
  // Reference log-probabilities in double.
  double m = 0;
  for (float l : logits) m += std::exp(double(l));
  std::vector<double> lp;
  for (float l : logits) lp.push_back(double(l) - std::log(m));

  // top-k 50 over a vocabulary of 5 changes nothing.
  TopPSampler wide(1.0f, std::nullopt, 50, std::nullopt, nullptr);
  auto out = values(wide.filteredLogProbabilities(a));
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[i], lp[i], 1e-5);

  TopPSampler k2(1.0f, std::nullopt, 2, std::nullopt, nullptr);
  out = values(k2.filteredLogProbabilities(a));
  // Top-2 keeps the logits 3.0 and 2.0 at indices 1 and 3; the kept values match the
  // full-vocabulary log-probabilities, so they are not renormalized over the kept pair.
  EXPECT_TRUE(std::isinf(out[0]) && std::isinf(out[2]) && std::isinf(out[4]));
  EXPECT_NEAR(out[1], lp[1], 1e-5);
  EXPECT_NEAR(out[3], lp[3], 1e-5);

  // top-p 0.8: the two largest hold 0.665 + 0.245 = 0.91 of the mass.
  TopPSampler p(1.0f, 0.8f, std::nullopt, std::nullopt, nullptr);
  out = values(p.filteredLogProbabilities(a));
  EXPECT_FALSE(std::isinf(out[1]));
  EXPECT_FALSE(std::isinf(out[3]));
  EXPECT_TRUE(std::isinf(out[0]) && std::isinf(out[2]) && std::isinf(out[4]));

  // min-p 0.3 keeps tokens within log(0.3) of the best.
  TopPSampler mp(1.0f, std::nullopt, std::nullopt, 0.3f, nullptr);
  out = values(mp.filteredLogProbabilities(a));
  // The best log-probability is at index 1; index 3 is 1.0 below it, within log(0.3) ≈ −1.20, so
  // it is kept, while index 0 at 2.0 below is dropped.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::isinf(out[i]), lp[i] < lp[1] + std::log(0.3)) << i;

  // A draw always lands on a kept token.
  TopPSampler draw(0.8f, std::nullopt, 2, std::nullopt, std::make_shared<mx::random::RandomState>(7));
  for (int i = 0; i < 20; ++i) {
    int t = ints(draw.sample(a))[0];
    EXPECT_TRUE(t == 1 || t == 3) << t;
  }
  EXPECT_EQ(ints(ArgMaxSampler().sample(a))[0], 1);
}

TEST(Penalties, RepetitionPresenceFrequency) {
  mx::array logits(std::vector<float>{3.0f, -3.0f, 1.0f, 2.0f}.data(), {1, 4});
  ModelSamplingOptions o;
  o.repetition = ModelSamplingOptions::Penalty{2.0f, 20};
  auto rep = o.makeProcessor();
  rep->prompt(mx::array({0, 1, 0, 0, 1}));
  auto out = values(rep->process(logits));
  // Tokens 0 and 1 appear in the prompt: a positive logit is divided by 2 (3→1.5), a negative one
  // is multiplied (−3→−6), and the unseen token 2 is unchanged.
  EXPECT_FLOAT_EQ(out[0], 1.5f);
  EXPECT_FLOAT_EQ(out[1], -6.0f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);

  ModelSamplingOptions f;
  f.frequency = ModelSamplingOptions::Penalty{0.5f, 20};
  f.presence = ModelSamplingOptions::Penalty{0.25f, 20};
  auto fp = f.makeProcessor();
  fp->prompt(mx::array({3, 3, 3, 2}));
  out = values(fp->process(logits));
  // Token 3 appears three times: 2 − 0.25 presence − 3 × 0.5 frequency; token 2 appears once and
  // loses 0.25 + 0.5.
  EXPECT_FLOAT_EQ(out[3], 2.0f - 0.25f - 1.5f);
  EXPECT_FLOAT_EQ(out[2], 1.0f - 0.25f - 0.5f);
  EXPECT_FLOAT_EQ(out[0], 3.0f);
}

TEST(TokenRing, LoadAndAppend) {
  std::vector<int> prompt25(25);
  for (int i = 0; i < 25; ++i) prompt25[i] = i + 100;
  TokenRing ring(20);
  ring.loadPrompt(mx::array(prompt25.data(), {25}));
  // A capacity-20 ring loaded with 25 tokens keeps the last 20, starting at 105; being full, its
  // write index wraps to 0.
  EXPECT_EQ(ring.count(), 20);
  EXPECT_EQ(ring.writeIndex(), 0);
  EXPECT_EQ(ints(ring.buffer())[0], 105);

  TokenRing small(20);
  small.loadPrompt(mx::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(small.count(), 5);
  EXPECT_EQ(small.writeIndex(), 5);
  for (int i = 0; i < 16; ++i) small.append(mx::array(50 + i));
  EXPECT_EQ(small.count(), 20);
  // 5 + 16 = 21 tokens: appends 1–15 fill slots 5–19, and the 16th overwrites slot 0 (token 1),
  // leaving the write index at 1.
  EXPECT_EQ(small.writeIndex(), 1);
  auto b = ints(small.buffer());
  EXPECT_EQ(b[0], 65);  // the 16th token wrapped into slot 0
  EXPECT_EQ(b[5], 50);
  EXPECT_EQ(b[1], 2);
}

TEST(PrefillChunks, Ranges) {
  using Range = std::pair<std::int64_t, std::int64_t>;
  struct Case { PrefillParameters::Chunking chunking; std::vector<Range> ranges; std::int64_t result; };
  // With 1000 tokens and the second argument 1, the ranges stop at 999; balanced splits into two
  // chunks of 500/499, remainder cuts full 512-token steps first, and unchunked makes no callback
  // and returns 0.
  for (const auto& c : {Case{PrefillParameters::Chunking::balanced, {{0, 500}, {500, 999}}, 999},
                        Case{PrefillParameters::Chunking::remainder, {{0, 512}, {512, 999}}, 999},
                        Case{PrefillParameters::Chunking::unchunked, {}, 0}}) {
    PrefillParameters p;
    p.chunking = c.chunking;
    int progressCalls = 0;
    p.progress = [&](std::int64_t, std::int64_t total) { progressCalls++; EXPECT_EQ(total, 1000); };
    std::vector<Range> seen;
    auto r = p.forEachChunk(1000, 1, 512, std::nullopt, [&](std::int64_t a, std::int64_t b) { seen.push_back({a, b}); });
    EXPECT_EQ(seen, c.ranges);
    EXPECT_EQ(r, c.result);
    // progress fires once per chunk, always with the total 1000.
    EXPECT_EQ(progressCalls, static_cast<int>(c.ranges.size()));
  }
  PrefillParameters p;
  EXPECT_EQ(p.chunkLength(1000, 512), 500);
  // Zero tokens still gives a chunk length of 1, and a step size of 0 resolves to 1.
  EXPECT_EQ(p.chunkLength(0, 512), 1);
  p.stepSize = 0;
  EXPECT_EQ(p.resolvedStepSize(512), 1);
  // A cancellation check that returns true makes forEachChunk throw CancellationError.
  EXPECT_THROW(p.forEachChunk(10, 0, 4, std::nullopt, [](auto, auto) {}, [] { return true; }), CancellationError);
}

TEST(ToolCallPolicyValues, TextValues) {
  EXPECT_EQ(toolCallRecoveryPolicy("permissive"), ToolCallRecoveryPolicy::permissive);
  // Parsing is case-sensitive; the default policy pairs conservative recovery with permissive
  // validation.
  EXPECT_FALSE(toolCallRecoveryPolicy("Permissive"));
  EXPECT_EQ(rawValue(ToolCallValidationPolicy::strict), "strict");
  EXPECT_EQ(ToolCallPolicy{}, (ToolCallPolicy{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::permissive}));
}
