/*
 * Blocking generation. Every public generate overload ends in runSynchronousGenerationLoop. That
 * loop pulls tokens from a TokenIterator on the calling thread and stops on an unknown or stop-set
 * token. The caller's callback may also cancel; otherwise it runs until the iterator is exhausted.
 * The loop's record becomes either a GenerateResult with the decoded text or a
 * GenerateCompletionInfo closing record. Overloads taking parameters build a fresh iterator, and
 * those taking an iterator run on a copy of it.
 */
#include "Libraries/OrvaneCommon/Generation/Generate.h"

#include <chrono>
#include <utility>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/TokenIterator.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/ModelConfiguration.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/stream.h"

namespace orvane {

namespace {

// Steady clock, so only differences between these readings are meaningful and wall-clock changes
// do not affect them.
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// promptTime is the time to the first token and generateTime the rest of the loop; every way out
// of the loop overwrites stopReason.
struct SynchronousGenerationLoopResult {
  std::vector<std::int64_t> generatedTokenIds;
  double promptTime = 0;
  double generateTime = 0;
  double promptPrefillTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;
};

// onToken(token, tokensSoFar) decides whether to go on.
template <class OnToken>
SynchronousGenerationLoopResult runSynchronousGenerationLoop(const ModelConfiguration& configuration,
                                                             const Tokenizer& tokenizer, TokenIterator iterator,
                                                             OnToken onToken) {
  // The iterator parameter is taken by value, so advancing it here never moves the caller's
  // iterator.
  SynchronousGenerationLoopResult result;
  double start = secondsNow();
  const std::set<std::int64_t> stopIds = buildStopTokenIds(configuration, tokenizer);
  const std::optional<std::int64_t> unknownId = tokenizer.unknownTokenId();
  // Stays true only when the iterator runs dry; both break paths clear it, so exhaustion is
  // reported as length.
  bool limitReached = true;
  while (std::optional<std::int64_t> token = iterator.next()) {
    // A promptTime of 0 marks the first token: its arrival closes the prompt interval and restarts
    // the clock for generateTime. This holds even when the first token is a stop token.
    if (result.promptTime == 0) {
      const double now = secondsNow();
      result.promptTime = now - start;
      start = now;
    }
    // Stop tokens and the unknown token end the run before being stored, so they never reach the
    // callback or the result.
    if ((unknownId && *token == *unknownId) || stopIds.count(*token)) {
      result.stopReason = GenerateStopReason::stop;
      limitReached = false;
      break;
    }
    result.generatedTokenIds.push_back(*token);
    // The callback runs after the token is stored, so tokensSoFar already includes it.
    if (onToken(*token, result.generatedTokenIds) == GenerateDisposition::stop) {
      result.stopReason = GenerateStopReason::cancelled;
      limitReached = false;
      break;
    }
  }
  if (limitReached) result.stopReason = GenerateStopReason::length;
  // end is read before mx::synchronize, so generateTime does not include waiting for outstanding
  // array work.
  const double end = secondsNow();
  mx::synchronize();
  result.generateTime = end - start;
  result.promptPrefillTime = iterator.promptPrefillTime();
  return result;
}

// Decodes all generated ids into text; the prompt time adds the iterator's prefill time to the
// wait for the first token.
GenerateResult toResult(const LMInput& input, const Tokenizer& tokenizer, SynchronousGenerationLoopResult loop) {
  std::string output = tokenizer.decode(loop.generatedTokenIds);
  return GenerateResult(input.text, std::move(loop.generatedTokenIds), std::move(output),
                        loop.promptTime + loop.promptPrefillTime, loop.generateTime);
}

GenerateCompletionInfo toInfo(const LMInput& input, const SynchronousGenerationLoopResult& loop) {
  GenerateCompletionInfo info;
  info.promptTokenCount = static_cast<std::int64_t>(input.text.tokens.size());
  info.generationTokenCount = static_cast<std::int64_t>(loop.generatedTokenIds.size());
  info.promptTime = loop.promptTime + loop.promptPrefillTime;
  info.generateTime = loop.generateTime;
  info.stopReason = loop.stopReason;
  return info;
}

GenerateResult runList(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                       const GenerateListCallback& didGenerate) {
  auto loop = runSynchronousGenerationLoop(
      context.configuration, *context.tokenizer, iterator,
      [&](std::int64_t, const std::vector<std::int64_t>& soFar) { return didGenerate(soFar); });
  return toResult(input, *context.tokenizer, std::move(loop));
}

GenerateCompletionInfo runEach(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                               const GenerateTokenCallback& didGenerate) {
  auto loop = runSynchronousGenerationLoop(context.configuration, *context.tokenizer, iterator,
                                           [&](std::int64_t token, const std::vector<std::int64_t>&) {
                                             return didGenerate(token);
                                           });
  return toInfo(input, loop);
}

}  // namespace

GenerateResult::GenerateResult(LMInput::Text inputText, std::vector<std::int64_t> tokenIds, std::string output,
                               double promptTime, double generateTime)
    : inputText(std::move(inputText)),
      tokenIds(std::move(tokenIds)),
      output(std::move(output)),
      promptTime(promptTime),
      generateTime(generateTime) {}

std::vector<std::int64_t> GenerateResult::promptTokenIds() const {
  // Flattening to one dimension, casting to int64 and making the array contiguous lets the raw
  // pointer be read as flat.size() consecutive ids.
  const mx::array flat = mx::contiguous(mx::astype(mx::reshape(inputText.tokens, {-1}), mx::int64));
  const std::int64_t* data = flat.data<std::int64_t>();
  return std::vector<std::int64_t>(data, data + flat.size());
}

std::string GenerateResult::summary() const {
  // Only counts and times are filled; the info's stopReason keeps its default.
  GenerateCompletionInfo info;
  info.promptTokenCount = promptTokenCount();
  info.generationTokenCount = generationTokenCount();
  info.promptTime = promptTime;
  info.generateTime = generateTime;
  return info.summary();
}

std::set<std::int64_t> buildStopTokenIds(const ModelConfiguration& configuration, const Tokenizer& tokenizer) {
  // Starts from the configuration's ids; the set drops duplicates among the three sources.
  std::set<std::int64_t> ids = configuration.eosTokenIds;
  if (const std::optional<std::int64_t> eos = tokenizer.eosTokenId()) ids.insert(*eos);
  for (const std::string& text : configuration.extraEOSTokens)
    if (const std::optional<std::int64_t> id = tokenizer.convertTokenToId(text)) ids.insert(*id);
  return ids;
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const GenerateListCallback& didGenerate) {
  const TokenIterator iterator(input, context.model, std::nullopt, std::nullopt, parameters);
  return runList(input, context, iterator, didGenerate);
}

GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const ModelContext& context, const GenerateTokenCallback& didGenerate) {
  const TokenIterator iterator(input, context.model, std::nullopt, std::nullopt, parameters);
  return runEach(input, context, iterator, didGenerate);
}

GenerateResult generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                        const GenerateListCallback& didGenerate) {
  return runList(input, context, iterator, didGenerate);
}

GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                                const GenerateTokenCallback& didGenerate) {
  return runEach(input, context, iterator, didGenerate);
}

GenerateResult generate(const std::vector<std::int64_t>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const GenerateListCallback& didGenerate) {
  // The prompt becomes a one-dimensional int32 array of promptTokens.size() elements.
  const LMInput input(mx::array(promptTokens.data(), mx::Shape{static_cast<mx::ShapeElem>(promptTokens.size())},
                                mx::int32));
  // The iterator is built before the context takes the model by move; after that move `model` is
  // empty.
  const TokenIterator iterator(input, model, std::nullopt, std::nullopt, parameters);
  ModelConfigurationSettings settings;
  // Only extraEOSTokens is set here, and an absent optional becomes an empty set.
  settings.extraEOSTokens = extraEOSTokens.value_or(std::set<std::string>{});
  // No input processor: this form never prepares user input.
  const ModelContext context(ModelConfiguration("stand-in", "main", std::move(settings)), std::move(model), nullptr,
                             std::move(tokenizer));
  return runList(input, context, iterator, didGenerate);
}

}  // namespace orvane
