/*
 * Declares a streaming tool-call splitter whose behaviour is set at construction by a format, an
 * optional tool list and a policy. Incoming chunks move a small state machine between plain text,
 * a possible call start, collecting a tagged or bare-JSON candidate, and quarantining an oversized
 * one. Meanwhile candidate text grows in one buffer, and resumable scanners walk that buffer. Two
 * entry styles share this machinery. The ordered pair returns interleaved outputs for each chunk
 * and at end of stream. The unordered pair returns only released text and leaves calls, rejections
 * and recovery events in lists that are read through the accessors or drain methods.
 */
#pragma once
// Splits a model's streamed text into response text, accepted tool calls and
// rejected candidates, in the order the text produced them. One processor
// serves one generation and is driven from one task.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/JSONLeadingObjectScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "Libraries/OrvaneCommon/Tool/RejectedToolCall.h"
#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"

namespace orvane {

// Forward declarations keep the parser and recovery-scanner definitions out of this header.
class ToolCallParser;
class TextToolCallRecoveryScanner;
struct TextToolCallRecoveryOutput;

class ToolCallProcessor {
 public:
  // One item of the ordered stream, holding exactly one of: released response text, an accepted
  // call, or a rejected candidate. The defaulted equality compares the active alternative and its
  // content.
  struct Output {
    struct Response {
      std::string text;
      friend bool operator==(const Response&, const Response&) = default;
    };
    std::variant<Response, ToolCall, RejectedToolCall> value;
    friend bool operator==(const Output&, const Output&) = default;
  };

  // The two limits use different units: characters for the bare JSON fallback and UTF-8 bytes for
  // the tagged buffer. So a multibyte candidate reaches them at different points. For example,
  // 20000 three-byte characters count 20000 against the first limit but 60000 against the second.
  static constexpr std::size_t maxJSONFallbackBufferLength = 32768;       // characters
  static constexpr std::size_t maximumToolCallBufferByteCount = 65536;   // UTF-8 bytes

  ToolCallProcessor(ToolCallFormat format, std::optional<std::vector<ToolSpec>> tools,
                    ToolCallPolicy policy = ToolCallPolicy::standard());
  // Declared here and defined out of line so that unique_ptr can destroy ToolCallParser and
  // TextToolCallRecoveryScanner where their definitions are visible.
  ~ToolCallProcessor();
  // Copying is deleted because the processor owns its parser and scanner through unique_ptr and
  // holds state for a single stream.
  ToolCallProcessor(const ToolCallProcessor&) = delete;
  ToolCallProcessor& operator=(const ToolCallProcessor&) = delete;

  // Ordered use: the outputs of one chunk, then of the end of stream.
  std::vector<Output> processChunkOutputs(std::string_view chunk);
  std::vector<Output> processEOSOutputs();

  // Unordered use: the response text released; calls and rejections collect
  // in the lists below.
  std::optional<std::string> processChunk(std::string_view chunk);
  // The flag is passed on to the end-of-stream handling. The no-argument overload below fixes it
  // to false and discards the returned text.
  std::optional<std::string> processEOS(bool returnBufferedText);
  void processEOS() { processEOS(false); }

  std::vector<ToolCall> drainToolCalls();
  std::vector<RejectedToolCall> drainRejectedToolCalls();
  std::vector<ToolCallRecoveryEvent> drainRecoveryEvents();

  // Unlike the other accessors, this returns a mutable reference, so a caller can edit or clear
  // the accepted calls in place.
  std::vector<ToolCall>& toolCalls() { return toolCalls_; }
  const std::vector<RejectedToolCall>& rejectedToolCalls() const { return rejectedToolCalls_; }
  std::int64_t rejectedToolCallCount() const { return rejectedToolCallCount_; }
  const std::vector<ToolCallRecoveryEvent>& recoveryEvents() const { return recoveryEvents_; }
  std::int64_t recoveredToolCallCount() const { return recoveredToolCallCount_; }
  ToolCallFormat format() const { return format_; }
  bool hasRecoveryScanner() const { return recoveryScanner_ != nullptr; }

 private:
  // Where the stream stands relative to a candidate call: plain text, a possible start, inside a
  // tagged or bare-JSON candidate, or inside one being quarantined for size.
  enum class State : std::uint8_t {
    normal, potentialToolCall, collectingToolCall, collectingJSONToolCall, quarantiningOversizedToolCall
  };
  enum class TaggedStartMode : std::uint8_t { noStart, tagStart, jsonStart };
  // What can be read from a bare JSON candidate that was not accepted: a rejection reason, plus
  // the name and ID when present, matching the optional arguments of reject.
  struct JSONToolIntent {
    RejectedToolCall::Reason reason;
    std::optional<std::string> toolName;
    std::optional<std::string> callID;
  };

  ToolSpecs toolSpecs() const;
  void recordResponse(std::string_view text);
  bool appendToolCall(const ToolCall& call, std::string_view rawText);
  std::vector<bool> appendToolCalls(const std::vector<ToolCall>& calls, std::string_view rawText);
  ToolCall normalizedToolCall(ToolCall call);
  void collectRecoveryEvents(const std::vector<bool>& acceptedCandidates);
  void reject(RejectedToolCall::Reason reason, std::string_view rawText,
              std::optional<std::string> toolName = std::nullopt, std::optional<std::string> callID = std::nullopt,
              std::optional<std::string> detail = std::nullopt);
  void rejectOversizedNativeBuffer();
  bool rejectInlinePayloadIfNeeded(std::string_view payload, bool explicitMarker);
  bool rejectBareJSONPayloadIfNeeded(std::string_view payload);
  RejectedToolCall::Reason classifyCompletePayload(std::string_view text) const;
  std::optional<JSONToolIntent> inspectJSONToolIntent(std::string_view text) const;
  std::string stripProtocolSpans(std::string_view text) const;
  bool usesStructuralToolCallFrame() const;

  std::optional<std::string> processRecoveryOutputs(std::vector<TextToolCallRecoveryOutput> outputs);
  std::optional<std::string> processScannedChunk(std::string_view chunk);
  std::optional<std::string> processTaggedChunk(std::string_view chunk);
  TaggedStartMode taggedStartMode(std::string_view chunk, char startChar) const;
  std::optional<std::string> scanTaggedStart(std::optional<std::string> leading);
  std::optional<std::string> collectingCheck(std::optional<std::string> released);
  std::optional<std::string> processCollectingJSONToolCall(std::optional<std::string> leading);
  std::optional<std::string> processInlineChunk(std::string_view chunk);
  std::optional<std::string> releaseInlineBuffer(std::string released);
  void enterCollecting(State state);

  std::optional<std::string> processNativeEOS(bool returnBufferedText);
  std::optional<std::vector<Output>> processMistralEOSOutputs();
  std::optional<std::vector<Output>> processLFM2EOSOutputs();
  void recordEOSResidualOutputs(std::string_view text);
  std::string textBeforeUnterminatedStartTag(std::string_view text) const;
  std::optional<RejectedToolCall::Reason> rejectionReasonForResidual(std::string_view residual, State state,
                                                                     bool explicitInlineMarker) const;

  ToolCallValidationPolicy validationPolicy_;
  ToolCallFormat format_;
  std::unique_ptr<ToolCallParser> parser_;
  std::optional<std::vector<ToolSpec>> tools_;
  // std::less<> makes the set's comparator transparent, so a name can be looked up from a
  // string_view without building a std::string first.
  std::optional<std::set<std::string, std::less<>>> allowedToolNames_;
  bool supportsBareJSONFallback_ = false;
  std::unique_ptr<TextToolCallRecoveryScanner> recoveryScanner_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
  std::string startTag_;  // empty when the parser has none
  std::string endTag_;    // empty when the parser has none

  State state_ = State::normal;
  std::string toolCallBuffer_;
  bool hasExplicitInlineMarker_ = false;
  // Resumable scans over the growing candidate buffer, so a long call is walked once.
  ToolCallFrameScanner::Incremental frameScanner_;
  JSONLeadingObjectScanner::Incremental objectSplitter_{'{'};
  std::size_t endTagSearchFrom_ = 0;
  bool inlineLooksLikeObject_ = false;
  std::size_t jsonCharacterCount_ = 0;  // characters of the bare JSON candidate counted so far
  std::size_t jsonCountedBytes_ = 0;

  std::unordered_set<std::string> emittedToolCallIDs_;
  std::vector<Output> orderedOutputQueue_;
  bool orderedOutputEnabled_ = false;
  std::vector<ToolCall> toolCalls_;
  std::vector<RejectedToolCall> rejectedToolCalls_;
  std::int64_t rejectedToolCallCount_ = 0;
  std::vector<ToolCallRecoveryEvent> recoveryEvents_;
  std::int64_t recoveredToolCallCount_ = 0;
};

}  // namespace orvane
