#pragma once
// The text parser of one tool-call dialect. Parsers are immutable, never throw
// and never log: a payload they cannot read gives no call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"

namespace orvane {

class ToolCallParser {
 public:
  virtual ~ToolCallParser() = default;

  // The marker that opens / closes a call; absent when the dialect has none.
  virtual const std::optional<std::string>& startTag() const = 0;
  virtual const std::optional<std::string>& endTag() const = 0;
  // Whether an untagged JSON object in the response may be taken as a call.
  virtual bool supportsBareJSON() const { return false; }

  // One call from the text of one tool call.
  virtual std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const = 0;
  // Every call in what was buffered when the stream ended. The default splits
  // at each start tag (empty pieces dropped) and parses each piece; without a
  // start tag it parses the whole buffer.
  virtual std::vector<ToolCall> parseEOS(std::string_view buffer, const ToolSpecs& tools) const;
};

// Helper for parsers that store their tags.
class TaggedToolCallParser : public ToolCallParser {
 public:
  TaggedToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}
  const std::optional<std::string>& startTag() const override { return startTag_; }
  const std::optional<std::string>& endTag() const override { return endTag_; }

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

// The pieces of `buffer` between occurrences of `tag` (the part before the
// first included), empty pieces dropped.
std::vector<std::string_view> splitAtTag(std::string_view buffer, std::string_view tag);

}  // namespace orvane
