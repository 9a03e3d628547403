/*
 * Declares the GLM-4 dialect as a tagged parser framed by the <tool_call> pair; of the parsing
 * methods, it overrides only parse.
 */
#pragma once
// GLM-4: NAME <arg_key>K</arg_key><arg_value>V</arg_value> ... inside <tool_call> tags.

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class GLM4ToolCallParser : public TaggedToolCallParser {
 public:
  GLM4ToolCallParser() : TaggedToolCallParser(std::string("<tool_call>"), std::string("</tool_call>")) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
};

}  // namespace orvane
