#pragma once
// The repetition, presence and frequency penalties over a window of recent
// tokens, and the processor that applies them together. Each penalty gathers
// the logits of its window's ids and scatters the changed values back; the
// other logits are not touched.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Libraries/OrvaneCommon/LogitProcessor.h"

namespace orvane {

// The recent-token window of one penalty: `capacity` slots; while not full
// the valid tokens are slots 0 ..< count, once full every slot is valid.
class TokenRing {
 public:
  // Throws std::invalid_argument for a capacity below 1.
  explicit TokenRing(std::int64_t capacity);

  // Replaces the window by the prompt's last `capacity` tokens.
  void loadPrompt(const mx::array& prompt);
  void loadPrompt(std::span<const std::int32_t> prompt);
  // token: a scalar or [1] array.
  void append(const mx::array& token);
  void append(std::int32_t token);

  std::int64_t count() const { return count_; }
  std::int64_t writeIndex() const { return writeIndex_; }
  std::int64_t capacity() const { return capacity_; }
  // The slots written so far (slots never written hold nothing yet).
  const std::vector<std::int32_t>& buffer() const { return buffer_; }
  std::span<const std::int32_t> window() const { return {buffer_.data(), static_cast<std::size_t>(count_)}; }

 private:
  std::int64_t capacity_;
  std::vector<std::int32_t> buffer_;
  std::int64_t count_ = 0;
  std::int64_t writeIndex_ = 0;
};

// Logits of window tokens: negative ones multiplied by the penalty, others divided.
class RepetitionContext final : public LogitProcessor {
 public:
  RepetitionContext(float repetitionPenalty, std::int64_t repetitionContextSize);
  void prompt(const mx::array& tokens) override { ring.loadPrompt(tokens); }
  mx::array process(const mx::array& logits) const override;
  void didSample(const mx::array& token) override { ring.append(token); }
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<RepetitionContext>(*this); }

  TokenRing ring;
  float repetitionPenalty;
};

// Each token of the window loses the penalty once.
class PresencePenaltyContext final : public LogitProcessor {
 public:
  PresencePenaltyContext(float presencePenalty, std::int64_t presenceContextSize);
  void prompt(const mx::array& tokens) override { ring.loadPrompt(tokens); }
  mx::array process(const mx::array& logits) const override;
  void didSample(const mx::array& token) override { ring.append(token); }
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<PresencePenaltyContext>(*this); }

  TokenRing ring;
  float presencePenalty;
};

// Each token of the window loses the penalty once per occurrence.
class FrequencyPenaltyContext final : public LogitProcessor {
 public:
  FrequencyPenaltyContext(float frequencyPenalty, std::int64_t frequencyContextSize);
  void prompt(const mx::array& tokens) override { ring.loadPrompt(tokens); }
  mx::array process(const mx::array& logits) const override;
  void didSample(const mx::array& token) override { ring.append(token); }
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<FrequencyPenaltyContext>(*this); }

  TokenRing ring;
  float frequencyPenalty;
};

// Repetition, then presence, then frequency, each when present.
class PenaltyProcessor final : public LogitProcessor {
 public:
  PenaltyProcessor(std::optional<RepetitionContext> repetitionContext,
                   std::optional<PresencePenaltyContext> presenceContext,
                   std::optional<FrequencyPenaltyContext> frequencyContext);

  void prompt(const mx::array& tokens) override;
  mx::array process(const mx::array& logits) const override;
  void didSample(const mx::array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<PenaltyProcessor>(*this); }

  std::optional<RepetitionContext> repetitionContext;
  std::optional<PresencePenaltyContext> presenceContext;
  std::optional<FrequencyPenaltyContext> frequencyContext;
};

}  // namespace orvane
