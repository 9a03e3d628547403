#pragma once
// Qwen 3.5: a <tool_call> frame holding a function block or a JSON object;
// only calls naming a declared tool are returned.

#include "Libraries/OrvaneCommon/Tool/JSONLeadingObjectScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/JSONToolCallParser.h"

namespace orvane {

class Qwen35ToolCallParser : public TaggedToolCallParser {
 public:
  Qwen35ToolCallParser(std::string startTag, std::string endTag)
      : TaggedToolCallParser(startTag, endTag), jsonParser_(startTag, endTag, false) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
  const JSONToolCallParser& jsonParser() const { return jsonParser_; }

 private:
  JSONToolCallParser jsonParser_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
};

}  // namespace orvane
