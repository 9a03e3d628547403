#pragma once
// The function-block syntax inside a <tool_call> frame:
//   <function=NAME> <parameter=KEY>VALUE</parameter> ... </function>
// Positions are byte offsets into the text passed (the caller's whole buffer).
// `Incremental` resumes over a growing buffer so a long call is walked once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"

namespace orvane {

class QwenXMLPayloadScanner {
 public:
  static constexpr std::string_view functionOpen = "<function=";
  static constexpr std::string_view functionClose = "</function>";
  static constexpr std::string_view parameterOpen = "<parameter=";
  static constexpr std::string_view parameterClose = "</parameter>";

  struct Payload {
    std::string name;
    std::vector<std::pair<std::string, std::string_view>> parameters;  // text order, duplicates kept
    std::size_t end = 0;  // just past the block

    // Values typed by the declared tool's schema; names are not checked.
    ToolCall toolCall(const ToolSpecs& tools) const;
  };

  struct ScanResult {
    enum class Kind : std::uint8_t { complete, malformed, needMore };
    Kind kind = Kind::needMore;
    Payload payload;           // complete
    std::size_t consumed = 0;  // malformed: where the unusable text ends
  };

  class Incremental {
   public:
    Incremental(std::size_t from = 0, bool allowMissingFunctionClose = false)
        : from_(from), cursor_(from), allow_(allowMissingFunctionClose) {}
    // `text` extends the text of the previous call.
    ScanResult scan(std::string_view text);

   private:
    enum class Phase : std::uint8_t { opening, name, body, key, value, done };
    std::size_t from_;
    std::size_t cursor_;
    std::size_t searchFrom_ = 0;
    std::size_t markStart_ = 0;
    bool allow_;
    Phase phase_ = Phase::opening;
    std::string name_;
    std::string key_;
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> parameters_;
  };

  static ScanResult scan(std::string_view text, bool allowMissingFunctionClose, std::size_t from = 0);
  static std::optional<ToolCall> parseCanonical(std::string_view text, const ToolSpecs& tools,
                                                bool allowMissingFunctionClose);
  static std::optional<std::string_view> framedPayload(std::string_view text,
                                                       const std::optional<std::string>& startTag,
                                                       const std::optional<std::string>& endTag);
};

// Where a <tool_call> frame ends: past its "</tool_call>", taking a JSON object
// or a function block as a unit so that "</tool_call>" inside them does not end it.
class ToolCallFrameScanner {
 public:
  static constexpr std::string_view startTag = "<tool_call>";
  static constexpr std::string_view endTag = "</tool_call>";

  static std::optional<std::size_t> frameEnd(std::string_view text);

  // The same answer over a growing buffer, resuming where the last call stopped.
  class Incremental {
   public:
    std::optional<std::size_t> frameEnd(std::string_view text);

   private:
    enum class Mode : std::uint8_t { start, decide, object, function, plain, tail, never, done };
    Mode mode_ = Mode::start;
    std::size_t pos_ = 0;
    std::size_t result_ = 0;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    QwenXMLPayloadScanner::Incremental xml_;
  };
};

}  // namespace orvane
