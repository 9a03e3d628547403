#pragma once
// ATEM: exactly one <atem:invoke name='F'> with <atem:parameter name='K'>V</atem:parameter>
// elements inside an <atem:function_calls> frame. Strict: the tool must be
// declared, every parameter allowed and typed by its schema, every required
// one present; any deviation refuses the whole call.

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class ATEMToolCallParser : public TaggedToolCallParser {
 public:
  static constexpr std::string_view parameterEnd = "</atem:parameter>";

  ATEMToolCallParser()
      : TaggedToolCallParser(std::string("<atem:function_calls>"), std::string("</atem:function_calls>")) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
  std::vector<ToolCall> parseEOS(std::string_view buffer, const ToolSpecs& tools) const override;
};

}  // namespace orvane
