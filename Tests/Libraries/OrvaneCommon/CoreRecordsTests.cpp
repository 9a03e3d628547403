// Model input and output records, generation settings and the language-model defaults.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/LMOutput.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Platform/Array/ops.h"

namespace orvane {
namespace {

// Casting to int32 and making the array contiguous lets data<int>() be read as one flat row-major
// buffer.
std::vector<int> ints(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(a, mx::int32));
  return std::vector<int>(c.data<int>(), c.data<int>() + c.size());
}

TEST(CoreLMInput, SequenceLengths) {
  const mx::array tokens({5, 6, 7, 8, 9, 10}, {2, 3});
  struct Case {
    const char* name;
    LMInput::Text text;
    std::optional<std::vector<int>> lengths;
  };
  // Without a mask each row counts its full width of 3. With a mask the rows sum to 2 and 3. A
  // one-dimensional array has no per-row lengths.
  const std::vector<Case> cases = {
      {"batch without mask", LMInput::Text(tokens), std::vector<int>{3, 3}},
      {"batch with mask", LMInput::Text(tokens, mx::array({1, 1, 0, 1, 1, 1}, {2, 3})), std::vector<int>{2, 3}},
      {"one row without mask", LMInput::Text(mx::array({5, 6, 7})), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lengths = c.text.sequenceLengths();
    ASSERT_EQ(lengths.has_value(), c.lengths.has_value());
    if (lengths) {
      EXPECT_EQ(lengths->dtype(), mx::int32);
      EXPECT_EQ(ints(*lengths), *c.lengths);
    }
    // The cache length is the last dimension, 3, in every case.
    EXPECT_EQ(c.text.cacheSequenceLength(), 3);
  }
  // A scalar array gives a cache length of 0.
  EXPECT_EQ(LMInput::Text(mx::array(4)).cacheSequenceLength(), 0);
}

TEST(CoreLMInput, IndexingCutsTokensAndOptionallyTheMask) {
  const LMInput::Text text(mx::array({5, 6, 7, 8, 9, 10}, {2, 3}), mx::array({1, 1, 0, 1, 1, 1}, {2, 3}));
  const auto firstTwo = [](const mx::array& a) { return mx::slice(a, {0, 0}, {2, 2}); };
  // indexed applies the cut to both the tokens and the mask.
  const LMInput::Text both = text.indexed(firstTwo);
  EXPECT_EQ(both.tokens.shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(both.mask->shape(), (mx::Shape{2, 2}));
  // indexedKeepingMask cuts only the tokens. The top-left 2 by 2 block of rows 5 6 7 and 8 9 10 is
  // 5, 6, 8, 9, while the mask stays 2 by 3.
  const LMInput::Text kept = text.indexedKeepingMask(firstTwo);
  EXPECT_EQ(ints(kept.tokens), (std::vector<int>{5, 6, 8, 9}));
  EXPECT_EQ(kept.mask->shape(), (mx::Shape{2, 3}));
  const LMInput::Text unmasked(mx::array({1, 2, 3}));
  // With no mask to cut, the result still has none.
  EXPECT_FALSE(unmasked.indexed([](const mx::array& a) { return mx::slice(a, {1}, {3}); }).mask.has_value());

  const LMInput input(mx::array({1, 2}));
  // A text-only input has no image, video or audio parts.
  EXPECT_FALSE(input.image || input.video || input.audio);
  // The product multiplies all three sizes: 2 × 3 × 4 = 24.
  EXPECT_EQ((THW{2, 3, 4}).product(), 24);
}

TEST(CoreLMOutput, StateKeysAreTyped) {
  LMOutput::State state;
  const LMOutput::Key<mx::array> hidden("hidden");
  // Both keys share the name "hidden" but differ in value type.
  const LMOutput::Key<std::string> hiddenAsText("hidden");
  state.set(hidden, std::optional<mx::array>(mx::array({1.0f, 2.0f})));
  EXPECT_TRUE(state.get(hidden).has_value());
  // Reading with the wrong value type gives an absent result, not an error.
  EXPECT_FALSE(state.get(hiddenAsText).has_value());  // wrong value type: absent, no error
  // Setting an empty optional removes the entry.
  state.set(hidden, std::optional<mx::array>());
  EXPECT_TRUE(state.contents.empty());
}

TEST(CoreLMOutput, SerializedArraysRoundTripAndRefuseOtherValues) {
  // An empty state serializes to no arrays.
  EXPECT_TRUE(LMOutput::State().serializedArrays().empty());

  LMOutput::State state;
  state.set(LMOutput::Key<mx::array>("a"), std::optional<mx::array>(mx::array({1, 2, 3})));
  const auto arrays = state.serializedArrays();
  ASSERT_EQ(arrays.size(), 1u);
  // Rebuilding a state from the serialized arrays restores the same values under the same key.
  const LMOutput::State restored(arrays);
  EXPECT_EQ(ints(*restored.get(LMOutput::Key<mx::array>("a"))), (std::vector<int>{1, 2, 3}));

  state.set(LMOutput::Key<std::string>("x"), std::optional<std::string>("text"));
  try {
    // A string entry makes serialization throw an error that names the key and the type 'String'.
    state.serializedArrays();
    FAIL() << "a string entry must not serialise";
  } catch (const LMOutput::State::SerializationError& e) {
    EXPECT_STREQ(e.what(), "LMOutput.State key 'x' contains unsupported value type 'String'");
    EXPECT_EQ(e.key(), "x");
  }
}

TEST(CoreGenerateParameters, Defaults) {
  GenerateParameters p;
  EXPECT_FLOAT_EQ(p.temperature, 0.6f);
  EXPECT_FLOAT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_FLOAT_EQ(p.minP, 0.0f);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_EQ(p.presenceContextSize, 20);
  EXPECT_EQ(p.frequencyContextSize, 20);
  // Every optional setting starts unset.
  EXPECT_FALSE(p.maxTokens || p.maxKVSize || p.kvCache || p.kvBits || p.kvScheme || p.seed ||
               p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty);
  EXPECT_EQ(p.prefill.chunking, PrefillParameters::Chunking::balanced);
  EXPECT_FALSE(p.prefill.stepSize || p.prefill.progress);
  EXPECT_EQ(p.toolCallPolicy, (ToolCallPolicy{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::permissive}));
  // The default step size is a constant, while prefill.stepSize itself stays unset.
  EXPECT_EQ(PrefillParameters::defaultStepSize, 512);

  // The setter writes prefill.stepSize, which prefillStepSize() reads back, and leaves the
  // chunking mode unchanged.
  p.setPrefillStepSize(256);
  EXPECT_EQ(p.prefill.stepSize, 256);
  EXPECT_EQ(p.prefillStepSize(), 256);
  EXPECT_EQ(p.prefill.chunking, PrefillParameters::Chunking::balanced);
}

// A model that implements only what it must: the defaults show through.
class BareModel : public LanguageModel {
 public:
  PrepareResult prepare(const LMInput& input, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters& prefill) override {
    // Records the step size it receives so a test can check what the base overloads pass in.
    lastStepSize = prefill.stepSize;
    return PrepareResult::tokens(input.text);
  }
  using LanguageModel::prepare;
  KVCacheList newCache(const std::optional<GenerateParameters>&) override { return {}; }
  std::optional<std::int64_t> lastStepSize;
};

TEST(CoreLanguageModel, Defaults) {
  BareModel model;
  WeightMap weights{{"w", mx::array({1.0f})}};
  // The default sanitize keeps the given weights, so "w" is still present.
  EXPECT_EQ(model.sanitize(weights, WeightMetadata{{"format", "mlx"}}).count("w"), 1u);
  EXPECT_FALSE(model.toolCallFormat().has_value());
  EXPECT_FALSE(model.reasoningConfig().has_value());
  // Calling with no arguments uses the base class's hook.
  model.prepare();  // the hook does nothing

  const LMInput input(mx::array({1, 2, 3}));
  // The base overload that takes an optional int delivers 64 as the prefill step size, as
  // lastStepSize shows.
  EXPECT_TRUE(model.prepare(input, {}, std::nullopt, std::optional<int>(64)).isTokens());
  EXPECT_EQ(model.lastStepSize, 64);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Calling a model that does not implement the call operator aborts with a message naming its
  // class.
  EXPECT_DEATH(model(input.text, nullptr, std::nullopt), "callAsFunction\\(inputs:cache:\\) not implemented for BareModel");
}

}  // namespace
}  // namespace orvane
