#pragma once
// Blocking generation on the calling thread: a callback sees every new token
// (or the list so far) and may stop; the answer is the decoded result or the
// closing record. Also the stop-token set every loop uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Generation/GenerationEvents.h"
#include "Libraries/OrvaneCommon/LMInput.h"

namespace orvane {

class LanguageModel;
class Tokenizer;
class TokenIterator;
struct GenerateParameters;
struct ModelConfiguration;
struct ModelContext;

enum class GenerateDisposition { more, stop };

struct GenerateResult {
  GenerateResult(LMInput::Text inputText, std::vector<std::int64_t> tokenIds, std::string output, double promptTime,
                 double generateTime);

  LMInput::Text inputText;
  std::vector<std::int64_t> tokenIds;  // the stop token excluded
  std::string output;                  // tokenIds decoded
  double promptTime;                   // seconds: prefill plus time to the first token
  double generateTime;                 // seconds: first token to the end

  const std::vector<std::int64_t>& tokens() const { return tokenIds; }
  std::vector<std::int64_t> promptTokenIds() const;
  std::int64_t promptTokenCount() const { return static_cast<std::int64_t>(inputText.tokens.size()); }
  std::int64_t generationTokenCount() const { return static_cast<std::int64_t>(tokenIds.size()); }
  double promptTokensPerSecond() const { return double(promptTokenCount()) / promptTime; }
  double tokensPerSecond() const { return double(tokenIds.size()) / generateTime; }
  // The "Prompt:" and "Generation:" lines of the closing record's summary.
  std::string summary() const;
};

// The model's end-of-sequence ids, the tokenizer's end token and the ids of
// the configuration's extra end-of-sequence texts the tokenizer knows.
std::set<std::int64_t> buildStopTokenIds(const ModelConfiguration& configuration, const Tokenizer& tokenizer);

using GenerateListCallback = std::function<GenerateDisposition(const std::vector<std::int64_t>& tokensSoFar)>;
using GenerateTokenCallback = std::function<GenerateDisposition(std::int64_t token)>;

// Build the iterator from the parameters (new caches, no state), then run.
// Throw what building the iterator throws; once running, nothing fails.
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const GenerateListCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const ModelContext& context, const GenerateTokenCallback& didGenerate);
// On a caller's iterator; it is copied, the caller's copy is not advanced.
GenerateResult generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                        const GenerateListCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                                const GenerateTokenCallback& didGenerate);
// A prompt list with a model and tokenizer; extraEOSTokens extend the stop set.
GenerateResult generate(const std::vector<std::int64_t>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const GenerateListCallback& didGenerate);

}  // namespace orvane
