/*
 * Runs LLMModel::prepare against a model that only logs what each prefill call receives, then
 * checks how a prompt is cut into chunks, which tokens are left as the tail, what the progress
 * callback reports, and how state and mask pass from chunk to chunk. RecordingModel keeps its logs
 * in public vectors that each test reads after prepare returns. The prompt's tokens equal their
 * positions, so a logged range is also a range of prompt indices.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Libraries/OrvaneLLM/LLMModel.h"
#include "Platform/Array/ops.h"

namespace orvane {
namespace {

// Records each chunk as [first, last + 1) of the token values it sees (the
// prompt's tokens are their positions) and passes a counter along as state.
class RecordingModel : public LLMModel {
 public:
  std::vector<std::pair<int, int>> chunks;
  std::vector<int> statesSeen;  // -1: no state
  std::vector<std::vector<int>> masks;

  // Casts the tokens to int32 so their first and last values can be read. The state it returns
  // sets the counter to the number of calls so far, so the n-th call sees n - 1, or the caller's
  // initial value on the first call. The output is zero logits of shape {1, 1, 4}.
  LMOutput operator()(const LMInput::Text& text, const KVCacheList*,
                      const std::optional<LMOutput::State>& state) override {
    auto tokens = mx::astype(text.tokens, mx::int32);
    EXPECT_EQ(tokens.ndim(), 2);
    const auto* t = tokens.data<std::int32_t>();
    chunks.emplace_back(t[0], t[tokens.size() - 1] + 1);
    const LMOutput::Key<int> counter{"counter"};
    statesSeen.push_back(state ? state->get(counter).value_or(-1) : -1);
    if (text.mask) {
      auto m = mx::astype(*text.mask, mx::int32);
      masks.emplace_back(m.data<std::int32_t>(), m.data<std::int32_t>() + m.size());
    }
    LMOutput::State next;
    next.set(counter, std::optional<int>(static_cast<int>(chunks.size())));
    return LMOutput(mx::zeros({1, 1, 4}, mx::float32), next);
  }
  std::vector<mx::nn::ModulePtr> loraLayers() const override { return {}; }
};

mx::array positions(int n) {
  std::vector<int> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  return mx::array(ids.data(), {n}, mx::int32);
}

TEST(LLMPrefill, ChunksTailAndProgress) {
  using C = PrefillParameters::Chunking;
  struct Case {
    int length;
    std::optional<std::int64_t> step;
    C chunking;
    std::vector<std::pair<int, int>> chunks;
    int tail;
  };
  // Worked cases: 1300 tokens at step 512, balanced, leave 1 token as the tail and split the other
  // 1299 into three chunks of 433. Remainder takes full 512 steps while more than a step is left,
  // so 276 remain. For 11 at step 4, balanced cuts 10 tokens into 4, 4 and 2. A step of 0 or -5
  // gives one-token chunks. With no step, 512 tokens are not chunked but 513 are.
  const std::vector<Case> cases = {
      {512, std::nullopt, C::balanced, {}, 512},
      {513, std::nullopt, C::balanced, {{0, 512}}, 1},
      {1300, 512, C::balanced, {{0, 433}, {433, 866}, {866, 1299}}, 1},
      {1300, 512, C::remainder, {{0, 512}, {512, 1024}}, 276},
      {1024, 512, C::balanced, {{0, 512}, {512, 1023}}, 1},
      {1024, 512, C::remainder, {{0, 512}}, 512},
      {11, 4, C::balanced, {{0, 4}, {4, 8}, {8, 10}}, 1},
      {3, 0, C::balanced, {{0, 1}, {1, 2}}, 1},
      {3, -5, C::balanced, {{0, 1}, {1, 2}}, 1},
      {20, 4, C::unchunked, {}, 20},
  };
  for (const auto& c : cases) {
    RecordingModel model;
    PrefillParameters prefill;
    prefill.stepSize = c.step;
    prefill.chunking = c.chunking;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    prefill.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
    auto result = model.prepare(LMInput(positions(c.length)), {}, std::nullopt, prefill);
    SCOPED_TRACE(std::to_string(c.length) + " tokens, step " + std::to_string(c.step.value_or(-99)));
    EXPECT_EQ(model.chunks, c.chunks);
    ASSERT_TRUE(result.isTokens());
    const auto& tail = std::get<LMInput::Text>(result.value);
    ASSERT_EQ(static_cast<int>(tail.tokens.size()), c.tail);
    // The tail must be the last c.tail tokens, so its first value is length - tail: for 1300 with
    // remainder chunking, 1300 - 276 = 1024.
    EXPECT_EQ(mx::astype(tail.tokens, mx::int32).data<std::int32_t>()[0], c.length - c.tail);
    ASSERT_EQ(progress.size(), c.chunks.size());
    // One progress call per chunk, each reporting the end of that chunk and the full prompt
    // length.
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], std::make_pair(std::int64_t(c.chunks[i].second), std::int64_t(c.length)));
  }
}

TEST(LLMPrefill, StateFlowsFromChunkToChunkAndMaskIsCutAlike) {
  RecordingModel model;
  PrefillParameters prefill;
  prefill.stepSize = 4;
  LMOutput::State initial;
  initial.set(LMOutput::Key<int>{"counter"}, std::optional<int>(100));
  std::vector<int> maskValues = {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1};
  mx::array mask(maskValues.data(), {11}, mx::int32);
  auto result = model.prepare(LMInput(positions(11), mask), {}, initial, prefill);
  // 100 comes from the initial state, then 1 and 2 from the counters set by the first and second
  // calls.
  EXPECT_EQ(model.statesSeen, (std::vector<int>{100, 1, 2}));
  ASSERT_EQ(model.masks.size(), 3u);
  // The mask is cut at the same bounds as the tokens: positions 0-4, 4-8 and 8-10 go to the chunks
  // and 10 to the tail, so the third chunk gets positions 8 and 9, both 1.
  EXPECT_EQ(model.masks[0], (std::vector<int>{1, 1, 0, 1}));
  EXPECT_EQ(model.masks[2], (std::vector<int>{1, 1}));
  const auto& tail = std::get<LMInput::Text>(result.value);
  ASSERT_TRUE(tail.mask);
  EXPECT_EQ(tail.mask->size(), 1u);
}

}  // namespace
}  // namespace orvane
