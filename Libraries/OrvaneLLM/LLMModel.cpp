/*
 * Prefills a long one-sequence prompt in chunks. prepare cuts the [L] token ids and their optional
 * mask into position ranges chosen by the prefill parameters. It runs each range through the model
 * as a [1, n] batch against the prepared caches, carrying the output state forward, and returns
 * only the unconsumed tail as tokens.
 */
#include "Libraries/OrvaneLLM/LLMModel.h"

#include <stdexcept>

#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Platform/Array/ops.h"

namespace orvane {

namespace {

// Positions [a, b) of a [L] array as one sequence [1, b - a].
mx::array chunkOf(const mx::array& x, std::int64_t a, std::int64_t b) {
  // expand_dims adds the batch axis, so positions 512 to 1024 give a [1, 512] chunk.
  return mx::expand_dims(mx::slice(x, {static_cast<int>(a)}, {static_cast<int>(b)}), 0);
}

mx::array tailOf(const mx::array& x, std::int64_t from) {
  // Keeps the positions from `from` to the end, with no batch axis: of 1300 tokens with 1024
  // processed, the last 276 remain.
  return mx::slice(x, {static_cast<int>(from)}, {static_cast<int>(x.size())});
}

// None when the text has no per-sequence lengths; otherwise they are converted to int32 and copied
// out.
std::optional<std::vector<int>> lengthsOf(const LMInput::Text& text) {
  auto lengths = text.sequenceLengths();
  if (!lengths) return std::nullopt;
  auto values = mx::astype(*lengths, mx::int32);
  std::vector<int> out(values.size());
  const auto* data = values.data<std::int32_t>();
  for (size_t i = 0; i < out.size(); ++i) out[i] = data[i];
  return out;
}

}  // namespace

PrepareResult LLMModel::prepare(const LMInput& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>& state, const PrefillParameters& prefill) {
  const auto& text = input.text;
  // A given step below 1 becomes 1; with no step, 512 applies.
  const std::int64_t step = prefill.stepSize ? std::max<std::int64_t>(*prefill.stepSize, 1) : defaultPrefillStepSize;
  const auto total = static_cast<std::int64_t>(text.tokens.size());
  // A prompt no longer than one step comes back whole; this happens before the shape check, so no
  // chunk runs.
  if (step >= total) return PrepareResult::tokens(text);
  if (text.tokens.ndim() != 1)
    throw std::invalid_argument("The prompt prefill takes one sequence of token ids.");

  return withPreparedCache(cache, lengthsOf(text), [&](const KVCacheList& layers) {
    std::optional<LMOutput::State> running = state;
    const std::int64_t reserve = prefill.chunking == PrefillParameters::Chunking::remainder ? step : 1;
    // Prefill always resolves the step itself, so the walk sees it as given.
    PrefillParameters walk = prefill;
    walk.stepSize = step;
    // An empty cache list reaches the model as no cache at all.
    const KVCacheList* passed = layers.empty() ? nullptr : &layers;
    const std::int64_t processed = walk.forEachChunk(
        total, reserve, defaultPrefillStepSize, std::nullopt, [&](std::int64_t a, std::int64_t b) {
          std::optional<mx::array> mask;
          if (text.mask) mask = chunkOf(*text.mask, a, b);
          LMInput::Text chunk(chunkOf(text.tokens, a, b), std::move(mask));
          auto output = (*this)(chunk, passed, running);
          // Each chunk starts from the state the previous chunk produced; the first starts from
          // the caller's.
          running = std::move(output.state);
        });
    // Arrays compute as they are built; this waits for any the caches defer.
    if (processed > 0) mx::eval(layers);
    if (processed == 0) return PrepareResult::tokens(text);
    std::optional<mx::array> mask;
    if (text.mask) mask = tailOf(*text.mask, processed);
    return PrepareResult::tokens(LMInput::Text(tailOf(text.tokens, processed), std::move(mask)));
  });
}

std::shared_ptr<MessageGenerator> LLMModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<DefaultMessageGenerator>();
}

}  // namespace orvane
