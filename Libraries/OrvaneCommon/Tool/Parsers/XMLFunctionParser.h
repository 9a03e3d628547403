#pragma once
// A function block framed by <tool_call> tags: <function=NAME><parameter=K>V</parameter></function>.

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class XMLFunctionParser : public TaggedToolCallParser {
 public:
  XMLFunctionParser(std::string startTag, std::string endTag)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
};

}  // namespace orvane
