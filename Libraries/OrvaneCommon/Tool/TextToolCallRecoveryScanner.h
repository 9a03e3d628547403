#pragma once
// Finds tool calls a model wrote in another family's syntax (a <tool_call>
// frame, a Gemma 4 <|tool_call> frame, a <function= block, a [TOOL_CALLS]
// call, or a declared tool name followed by [ARGS]) in front of the format's
// own parser. Reasoning blocks, code and JSON values in prose are passed on
// as protected text and never parsed. Holds a bounded buffer between chunks.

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
#include "Libraries/OrvaneCommon/Tool/Parsers/GemmaFunctionParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/JSONPrefixScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/Qwen35ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/StructuredTextScanner.h"
#include "Libraries/OrvaneCommon/Tool/RejectedToolCall.h"
#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"

namespace orvane {

struct TextToolCallRecoveryOutput {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ProtectedText {
    std::string text;
    friend bool operator==(const ProtectedText&, const ProtectedText&) = default;
  };
  struct Call {
    ToolCall call;
    std::string rawText;
    friend bool operator==(const Call&, const Call&) = default;
  };
  struct Rejected {
    std::string rawText;
    RejectedToolCall::Reason reason;
    std::optional<std::string> toolName;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Text, ProtectedText, Call, Rejected> value;
  friend bool operator==(const TextToolCallRecoveryOutput&, const TextToolCallRecoveryOutput&) = default;
};

class TextToolCallRecoveryScanner {
 public:
  using Output = TextToolCallRecoveryOutput;
  enum class ExplicitKind : std::uint8_t { toolCallFrame, gemma4, qwenFunction, mistral };

  // Absent without tools or without any declared function name.
  static std::unique_ptr<TextToolCallRecoveryScanner> make(ToolCallFormat primaryFormat,
                                                           ToolCallRecoveryPolicy policy,
                                                           std::optional<std::vector<ToolSpec>> tools,
                                                           const std::optional<std::set<std::string, std::less<>>>&
                                                               allowedToolNames,
                                                           std::size_t maximumBufferedByteCount);

  // True (and the chunk is the caller's plain text) when the scanner is idle
  // and the chunk holds nothing it could act on.
  bool consumeIfPassThrough(std::string_view chunk);
  std::vector<Output> process(std::string_view chunk);
  // Releases or resolves everything held and starts over; events stay.
  std::vector<Output> finish();

  // Payload recovery on text the processor holds whole.
  std::optional<ToolCall> recoverCompletePayload(std::string_view text, bool atEOS);
  std::vector<ToolCall> recoverEOSPayloads(std::string_view text);

  // One event per produced call, in order; the processor takes them.
  std::vector<ToolCallRecoveryEvent> takeEvents();
  const std::vector<ToolCallRecoveryEvent>& events() const { return events_; }

  ~TextToolCallRecoveryScanner();
  TextToolCallRecoveryScanner(const TextToolCallRecoveryScanner&) = delete;
  TextToolCallRecoveryScanner& operator=(const TextToolCallRecoveryScanner&) = delete;

 private:
  enum class SignalKind : std::uint8_t {
    nativeFrame, reasoning, explicitCall, declaredArgs, nativeUntilEOS, nativeInlineJSON, opaqueJSONValue,
    codeBacktick, codeTilde
  };
  struct Signal {
    std::string text;
    SignalKind kind;
    std::string marker;  // nativeFrame: end marker; reasoning: close marker
    ExplicitKind explicitKind = ExplicitKind::toolCallFrame;
  };
  struct Construct {
    const Signal* signal = nullptr;  // absent for a declared-args construct
    std::string name;                // declared-args: the tool name
    std::size_t begin = 0;
    std::size_t end = 0;
    SignalKind kind() const { return signal ? signal->kind : SignalKind::declaredArgs; }
  };
  enum class ContextKind : std::uint8_t {
    reasoning, codeFence, codeSpan, nativeFrame, response, jsonValue, nativeUntilEOS, opaqueUntilEOS
  };
  struct Context {
    Context() = default;
    explicit Context(ContextKind kind, std::string marker = {}, char character = 0, std::size_t count = 0)
        : kind(kind), marker(std::move(marker)), character(character), count(count) {}
    ContextKind kind = ContextKind::response;
    std::string marker;  // reasoning close / native end marker
    char character = 0;  // code fence
    std::size_t count = 0;
  };
  struct PendingCandidate {
    bool isDeclaredArgs = false;
    ExplicitKind kind = ExplicitKind::toolCallFrame;
    std::string name;
  };
  struct Extent {
    enum class Kind : std::uint8_t { complete, malformed, incomplete } kind = Kind::incomplete;
    std::size_t end = 0;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  enum class Step : std::uint8_t { next, stop };

  TextToolCallRecoveryScanner(ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
                              std::vector<ToolSpec> tools, std::set<std::string, std::less<>> allowedToolNames,
                              std::size_t maximumBufferedByteCount);

  ToolSpecs toolSpecs() const;
  Step stepResponse(std::vector<Output>& out);
  Step stepContext(std::vector<Output>& out);
  Step explicitCandidateStep(ExplicitKind kind, std::vector<Output>& out);
  Step declaredArgsCandidateStep(const std::string& name, std::vector<Output>& out);
  void endOfStreamCandidate(const Construct& c, std::vector<Output>& out);
  std::optional<Construct> earliestConstruct(std::string_view text) const;
  std::size_t longestPotentialSignalSuffix(std::string_view text) const;
  std::size_t holdBack(std::string_view text) const;
  bool isLineStart(std::string_view text, std::size_t index) const;
  std::optional<std::size_t> closingFenceEnd(std::string_view text, char c, std::size_t minimumCount) const;
  std::size_t closingFenceRetention(std::string_view text, char c) const;

  void appendText(std::string text, std::vector<Output>& out);
  void appendProtectedText(std::string text, std::vector<Output>& out);
  void appendJSONData(std::string text, std::vector<Output>& out);
  void appendRejected(std::string rawText, RejectedToolCall::Reason reason, std::optional<std::string> toolName,
                      std::vector<Output>& out);
  void releaseAllButSuffix(std::size_t keepBytes, bool protectedText, std::vector<Output>& out);
  void notePrevious(std::string_view emitted);

  Extent candidateExtent(ExplicitKind kind, std::string_view text) const;
  std::optional<std::string> extractToolName(std::string_view text, ExplicitKind kind) const;
  std::optional<ToolCall> recoverExplicit(std::string_view raw, ExplicitKind kind, bool allowMissingOuterEnd) const;
  std::optional<ToolCall> recoverDeclaredArgs(std::string_view raw, const std::string& name) const;
  std::optional<ToolCall> parseMistralStyle(std::string_view text, const std::optional<std::string>& expected) const;
  std::optional<ToolCall> recoverFrame(std::string_view text) const;
  void addEvent(const ToolCall& call, ToolCallRecoveryEvent::Dialect dialect, ToolCallRecoveryEvent::Repair repair,
                bool incompleteAtEOS);

  bool supportsBareJSON_ = false;
  JSONPrefixScanner jsonPrefixScanner_;
  ToolCallFormat primaryFormat_;
  ToolCallRecoveryPolicy policy_;
  std::vector<ToolSpec> tools_;
  std::set<std::string, std::less<>> allowedToolNames_;
  std::vector<std::string> allowedToolNamesByLength_;
  std::vector<Signal> signals_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> potentialSignalPrefixes_;
  std::size_t maximumPotentialSignalPrefixLength_ = 0;  // bytes; every prefix is ASCII or a name prefix
  std::string potentialPrefixEndBytes_;                 // last byte of every prefix
  std::string potentialPrefixStartBytes_;               // first byte of every prefix
  std::size_t maximumBufferedByteCount_;
  JSONLeadingObjectScanner jsonScanner_{'{'};
  StructuredTextScanner gemmaScanner_;
  Qwen35ToolCallParser framedParser_;
  GemmaFunctionParser gemmaParser_;
  std::vector<ToolCallRecoveryEvent> events_;
  std::string buffer_;
  Context context_;
  ToolCallFrameScanner::Incremental frameScanner_;
  std::size_t endMarkerSearchFrom_ = 0;
  std::optional<char32_t> previousSourceCharacter_;
  std::optional<PendingCandidate> pendingCandidate_;
};

}  // namespace orvane
