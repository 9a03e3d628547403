#pragma once
// A refused tool-call candidate: why, in which dialect, what could be read of
// it, and a bounded preview of its raw text (head and tail, whole characters).

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Platform/JSON/Value.h"

namespace orvane {

struct RejectedToolCall {
  enum class Reason : std::uint8_t {
    malformedSyntax, incompleteOutput, missingToolName, undeclaredTool, invalidArguments, resourceLimitExceeded
  };
  static constexpr std::array<Reason, 6> allReasons = {Reason::malformedSyntax,  Reason::incompleteOutput,
                                                       Reason::missingToolName,  Reason::undeclaredTool,
                                                       Reason::invalidArguments, Reason::resourceLimitExceeded};
  static constexpr std::int64_t defaultPreviewByteLimit = 32768;

  struct Preview {
    std::string text;
    std::int64_t byteCount = 0;
    bool isTruncated = false;
  };

  Reason reason = Reason::malformedSyntax;
  ToolCallFormat format = ToolCallFormat::json;
  std::optional<std::string> toolName;
  std::optional<std::string> callID;
  std::string rawTextPreview;
  std::int64_t rawTextByteCount = 0;
  bool isPreviewTruncated = false;
  std::optional<std::string> detail;

  RejectedToolCall() = default;
  RejectedToolCall(Reason reason, ToolCallFormat format, std::optional<std::string> toolName,
                   std::optional<std::string> callID, std::string_view rawText, std::optional<std::string> detail,
                   std::int64_t previewByteLimit = defaultPreviewByteLimit);

  static Preview makePreview(std::string_view text, std::int64_t byteLimit);

  platform::json::Value toJSON() const;
  // Throws std::invalid_argument for a missing key, a wrong type or an unknown reason or format.
  static RejectedToolCall fromJSON(const platform::json::Value& value);

  friend bool operator==(const RejectedToolCall&, const RejectedToolCall&) = default;
  std::size_t hash() const;
};

std::string_view rawValue(RejectedToolCall::Reason reason);
std::optional<RejectedToolCall::Reason> rejectionReasonFromRawValue(std::string_view raw);
// The sentence producers attach for a reason.
std::string_view standardDetail(RejectedToolCall::Reason reason);

class RejectedToolCallError : public std::runtime_error {
 public:
  explicit RejectedToolCallError(RejectedToolCall rejection);
  const RejectedToolCall& rejection() const { return rejection_; }
  friend bool operator==(const RejectedToolCallError& a, const RejectedToolCallError& b) {
    return a.rejection_ == b.rejection_;
  }

 private:
  RejectedToolCall rejection_;
};

}  // namespace orvane
