#pragma once
// The events of a streaming generation and its closing record: text chunks,
// tool calls, refused tool calls or raw token ids, and exactly one `info`
// with the run's counts, times and stop reason.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Libraries/OrvaneCommon/Generation/SpeculativeDecodingTelemetry.h"
#include "Libraries/OrvaneCommon/Tool/RejectedToolCall.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"

namespace orvane {

enum class GenerateStopReason { stop, length, cancelled };

const char* stopReasonName(GenerateStopReason reason);

struct GenerateCompletionInfo {
  std::int64_t promptTokenCount = 0;
  std::int64_t cachedPromptTokenCount = 0;
  std::int64_t generationTokenCount = 0;
  double promptTime = 0;    // seconds: prefill plus time to the first token
  double generateTime = 0;  // seconds: first token to the end of the run
  GenerateStopReason stopReason = GenerateStopReason::stop;
  std::optional<std::int64_t> proposedDraftTokens;
  std::optional<std::int64_t> acceptedDraftTokens;
  std::optional<std::string> passthroughReason;
  std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry;
  std::int64_t rejectedToolCallCount = 0;
  std::int64_t recoveredToolCallCount = 0;

  // Throws std::overflow_error when the sum does not fit.
  std::int64_t totalPromptTokenCount() const;
  double cacheEfficiency() const;
  // Plain divisions: a zero time gives infinity (NaN with a zero count).
  double promptTokensPerSecond() const { return double(promptTokenCount) / promptTime; }
  double tokensPerSecond() const { return double(generationTokenCount) / generateTime; }
  // "Prompt:     N tokens, R tokens/s, Ts" and "Generation: ..." lines, and a
  // "Cache:" line when prompt tokens were reused.
  std::string summary() const;
};

struct Generation {
  struct Chunk {
    std::string text;
  };
  std::variant<Chunk, GenerateCompletionInfo, ToolCall, RejectedToolCall> value;

  static Generation chunk(std::string text) { return {Chunk{std::move(text)}}; }
  static Generation info(GenerateCompletionInfo info) { return {std::move(info)}; }
  static Generation toolCall(ToolCall call) { return {std::move(call)}; }
  static Generation rejectedToolCall(RejectedToolCall call) { return {std::move(call)}; }

  const std::string* chunk() const;
  const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&value); }
  const ToolCall* toolCall() const { return std::get_if<ToolCall>(&value); }
  const RejectedToolCall* rejectedToolCall() const { return std::get_if<RejectedToolCall>(&value); }

  // The list with `event` appended; an absent list counts as empty.
  static std::vector<Generation> collect(std::optional<std::vector<Generation>> list, Generation event);
};

struct TokenGeneration {
  std::variant<std::int64_t, GenerateCompletionInfo> value;

  static TokenGeneration token(std::int64_t id) { return {id}; }
  static TokenGeneration info(GenerateCompletionInfo info) { return {std::move(info)}; }

  std::optional<std::int64_t> token() const;
  const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&value); }

  static std::vector<TokenGeneration> collect(std::optional<std::vector<TokenGeneration>> list,
                                              TokenGeneration event);
};

}  // namespace orvane
