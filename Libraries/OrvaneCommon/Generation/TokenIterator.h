#pragma once
// The token source of every generation loop, and the plain iterator: its
// construction prefills the prompt and samples the first token; each next()
// returns the token sampled one step earlier and runs the following step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Libraries/OrvaneCommon/GenerationComponents.h"
#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/LMOutput.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Libraries/OrvaneCommon/Generation/SpeculativeDecodingTelemetry.h"

namespace orvane {

class KVCacheStorage;
class LanguageModel;
class LogitSampler;
struct GenerateParameters;

class TokenIteratorProtocol {
 public:
  virtual ~TokenIteratorProtocol() = default;
  // The next token id; none once the token limit is reached.
  virtual std::optional<std::int64_t> next() = 0;
  virtual std::optional<std::int64_t> maxTokens() const = 0;
  // Tokens returned so far.
  virtual std::int64_t tokenCount() const = 0;
  // Seconds spent prefilling the prompt.
  virtual double promptPrefillTime() const = 0;
  virtual std::optional<LMOutput::State> state() const { return std::nullopt; }
  virtual std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const { return std::nullopt; }
  // Takes a returned token back out of the emitted count (speculative iterators).
  virtual void discardGeneratedToken() {}
};

// An iterator that ran ahead of the tokens it returned and takes those
// positions back out of its caches once the last token has been taken.
class GenerationFinalizingTokenIterator : public virtual TokenIteratorProtocol {
 public:
  virtual void finalizeGeneration() = 0;
};

// Multi-token-prediction counts that the loop copies into the closing record.
class MTPStatsCollecting {
 public:
  virtual ~MTPStatsCollecting() = default;
  virtual std::int64_t proposedDraftTokens() const = 0;
  virtual std::int64_t acceptedDraftTokens() const = 0;
  virtual std::optional<std::string> passthroughReason() const = 0;
};

// Copies continue from the same point and share the model, the cache storage
// and the sampler's random state (only one copy may be advanced); each copy
// has its own logit processor.
class TokenIterator : public virtual TokenIteratorProtocol {
 public:
  // On a caller's storage, validated against its own plan.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::shared_ptr<KVCacheStorage> cacheStorage,
                std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                const GenerationComponents& components = {});
  // Plan from the parameters; the given caches, or the model's new ones.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                const GenerationComponents& components = {});
  // A prompt token array as text with no mask; no state.
  TokenIterator(const mx::array& prompt, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                const GenerateParameters& parameters, const GenerationComponents& components = {});
  // The given processor and sampler; no cache plan.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                std::optional<LMOutput::State> state, std::unique_ptr<LogitProcessor> processor,
                std::shared_ptr<const LogitSampler> sampler, PrefillParameters prefill,
                std::optional<std::int64_t> maxTokens);

  TokenIterator(const TokenIterator& other);
  TokenIterator& operator=(const TokenIterator& other);
  TokenIterator(TokenIterator&&) noexcept;
  TokenIterator& operator=(TokenIterator&&) noexcept;
  ~TokenIterator() override;

  std::optional<std::int64_t> next() override;
  std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
  std::int64_t tokenCount() const override { return tokenCount_; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  std::optional<LMOutput::State> state() const override { return state_; }

  const std::shared_ptr<LanguageModel>& model() const { return model_; }
  const std::shared_ptr<KVCacheStorage>& cacheStorage() const { return cacheStorage_; }
  const LogitProcessor* processor() const { return processor_.get(); }
  const std::shared_ptr<const LogitSampler>& sampler() const { return sampler_; }

  // Every 256th call of next(), from the first, frees the array library's
  // buffer cache, which all generations of the process share.
  static constexpr std::int64_t clearCacheInterval = 256;

 private:
  struct Uninitialized {};
  TokenIterator(Uninitialized, std::shared_ptr<LanguageModel> model, std::shared_ptr<KVCacheStorage> storage,
                std::optional<LMOutput::State> state);
  void fromParameters(const GenerateParameters& parameters, const GenerationComponents& components);
  void timedPrepare(const LMInput& input, const PrefillParameters& prefill);
  void prepare(const LMInput& input, const PrefillParameters& prefill);
  mx::array step(const LMInput::Text& previous);
  mx::array convertToToken(const mx::array& logits);

  std::shared_ptr<LanguageModel> model_;
  std::optional<LMOutput::State> state_;
  LMInput::Text y_;
  std::shared_ptr<KVCacheStorage> cacheStorage_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<const LogitSampler> sampler_;
  std::int64_t tokenCount_ = 0;
  std::optional<std::int64_t> maxTokens_;
  double promptPrefillTime_ = 0;
  PrefillParameters prefill_;
};

}  // namespace orvane
