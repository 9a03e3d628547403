#pragma once
// MiniMax M2: <invoke name=NAME><parameter name=KEY>VALUE</parameter></invoke>
// inside a <minimax:tool_call> section.

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class MiniMaxM2ToolCallParser : public TaggedToolCallParser {
 public:
  MiniMaxM2ToolCallParser()
      : TaggedToolCallParser(std::string("<minimax:tool_call>"), std::string("</minimax:tool_call>")) {}
  // The first invoke of the text.
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
  // Every invoke of every section.
  std::vector<ToolCall> parseEOS(std::string_view buffer, const ToolSpecs& tools) const override;
};

}  // namespace orvane
