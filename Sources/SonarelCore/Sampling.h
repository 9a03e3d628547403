#pragma once
// The speech side's sampling kit: sampling options, the three samplers, the
// penalty processor over fixed-size rings of recent tokens, prompt prefill
// chunking and the tool-call policy values carried in the parameters.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "Platform/Array/array.h"

namespace mx::random {
class RandomState;
}

namespace sonarel {

class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  // logits: [..., V] -> token ids [...]
  virtual mx::array sample(const mx::array& logits) = 0;
};

class KeyedLogitSampler : public LogitSampler {
 public:
  virtual mx::array sample(const mx::array& logits, const mx::array& key) = 0;
  using LogitSampler::sample;
};

class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  virtual void prompt(const mx::array& tokens) = 0;
  virtual mx::array process(const mx::array& logits) = 0;
  virtual void didSample(const mx::array& token) = 0;
};

class ArgMaxSampler final : public KeyedLogitSampler {
 public:
  mx::array sample(const mx::array& logits) override;
  mx::array sample(const mx::array& logits, const mx::array& key) override;  // the key is not used
};

class TopPSampler final : public KeyedLogitSampler {
 public:
  TopPSampler(float temperature, std::optional<float> topP, std::optional<std::int64_t> topK,
              std::optional<float> minP, std::shared_ptr<mx::random::RandomState> randomState);
  mx::array sample(const mx::array& logits) override;
  mx::array sample(const mx::array& logits, const mx::array& key) override;

  const std::optional<float>& topP() const { return topP_; }
  const std::optional<std::int64_t>& topK() const { return topK_; }
  const std::optional<float>& minP() const { return minP_; }
  // The filtered log-probabilities before temperature and drawing.
  mx::array filteredLogProbabilities(const mx::array& logits) const;

 private:
  float temp_;
  std::optional<float> topP_;
  std::optional<std::int64_t> topK_;
  std::optional<float> minP_;
  std::shared_ptr<mx::random::RandomState> randomState_;  // shared by copies
};

class CategoricalSampler final : public KeyedLogitSampler {
 public:
  CategoricalSampler(float temperature, std::shared_ptr<mx::random::RandomState> randomState);
  mx::array sample(const mx::array& logits) override;
  mx::array sample(const mx::array& logits, const mx::array& key) override;

 private:
  float temp_;
  std::shared_ptr<mx::random::RandomState> randomState_;
};

// Fixed-size window of recent tokens; a slot is written with a select over
// `positions`, so recording a token never reads the window back.
class TokenRing {
 public:
  explicit TokenRing(std::int64_t capacity);  // capacity >= 1
  void loadPrompt(const mx::array& prompt);
  void append(const mx::array& token);
  // The slots the penalties look at.
  mx::array window() const;

  const mx::array& buffer() const { return buffer_; }
  std::int64_t count() const { return count_; }
  std::int64_t writeIndex() const { return writeIndex_; }
  std::int64_t capacity() const { return capacity_; }

 private:
  mx::array buffer_;
  std::int64_t count_ = 0;
  std::int64_t writeIndex_ = 0;
  std::int64_t capacity_;
  mx::array positions_;
};

class RepetitionContext final : public LogitProcessor {
 public:
  RepetitionContext(float penalty, std::int64_t contextSize) : ring_(contextSize), penalty_(penalty) {}
  void prompt(const mx::array& tokens) override { ring_.loadPrompt(tokens); }
  mx::array process(const mx::array& logits) override;
  void didSample(const mx::array& token) override { ring_.append(token); }
  const TokenRing& ring() const { return ring_; }

 private:
  TokenRing ring_;
  float penalty_;
};

class PresencePenaltyContext final : public LogitProcessor {
 public:
  PresencePenaltyContext(float penalty, std::int64_t contextSize) : ring_(contextSize), penalty_(penalty) {}
  void prompt(const mx::array& tokens) override { ring_.loadPrompt(tokens); }
  mx::array process(const mx::array& logits) override;
  void didSample(const mx::array& token) override { ring_.append(token); }

 private:
  TokenRing ring_;
  float penalty_;
};

class FrequencyPenaltyContext final : public LogitProcessor {
 public:
  FrequencyPenaltyContext(float penalty, std::int64_t contextSize) : ring_(contextSize), penalty_(penalty) {}
  void prompt(const mx::array& tokens) override { ring_.loadPrompt(tokens); }
  mx::array process(const mx::array& logits) override;
  void didSample(const mx::array& token) override { ring_.append(token); }

 private:
  TokenRing ring_;
  float penalty_;
};

// Applies the present contexts in the order repetition, presence, frequency.
class PenaltyProcessor final : public LogitProcessor {
 public:
  std::optional<RepetitionContext> repetitionContext;
  std::optional<PresencePenaltyContext> presenceContext;
  std::optional<FrequencyPenaltyContext> frequencyContext;

  bool empty() const { return !repetitionContext && !presenceContext && !frequencyContext; }
  void prompt(const mx::array& tokens) override;
  mx::array process(const mx::array& logits) override;
  void didSample(const mx::array& token) override;
};

struct ModelSamplingOptions {
  struct Penalty {
    float value = 0;
    std::int64_t contextSize = 0;
  };

  float temperature = 0;
  float topP = 1;
  std::int64_t topK = 0;
  float minP = 0;
  std::optional<std::uint64_t> seed;
  std::set<std::int64_t> suppressedTokenIDs;  // carried for callers; the factories ignore it
  std::optional<Penalty> repetition;
  std::optional<Penalty> presence;
  std::optional<Penalty> frequency;

  std::unique_ptr<KeyedLogitSampler> makeKeyedSampler() const;
  std::unique_ptr<PenaltyProcessor> makeProcessor() const;
};

struct PrefillParameters {
  enum class Chunking { balanced, remainder, unchunked };
  // (positions done, total); may be called from any thread.
  using Progress = std::function<void(std::int64_t, std::int64_t)>;
  static constexpr std::int64_t defaultStepSize = 512;

  std::optional<std::int64_t> stepSize;
  Chunking chunking = Chunking::balanced;
  Progress progress;

  std::int64_t resolvedStepSize(std::int64_t defaultStepSize,
                                std::optional<std::int64_t> maximumStepSize = std::nullopt) const;
  // The chunk length for `total` positions; absent for unchunked.
  std::optional<std::int64_t> chunkLength(std::int64_t total, std::int64_t defaultStepSize,
                                          std::optional<std::int64_t> maximumStepSize = std::nullopt) const;
  // Hands [start, end) ranges covering the positions before the reserve to
  // `body`; throws CancellationError when `isCancelled` says so between
  // chunks. Returns the number of positions handed over.
  std::int64_t forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStepSize,
                            std::optional<std::int64_t> maximumStepSize,
                            const std::function<void(std::int64_t, std::int64_t)>& body,
                            const std::function<bool()>& isCancelled = {}) const;
};

enum class ToolCallRecoveryPolicy { disabled, conservative, permissive };
enum class ToolCallValidationPolicy { strict, permissive };

std::string_view rawValue(ToolCallRecoveryPolicy policy);
std::string_view rawValue(ToolCallValidationPolicy policy);
std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicy(std::string_view text);
std::optional<ToolCallValidationPolicy> toolCallValidationPolicy(std::string_view text);

struct ToolCallPolicy {
  ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative;
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;
  friend bool operator==(const ToolCallPolicy&, const ToolCallPolicy&) = default;
};

}  // namespace sonarel
