#pragma once
// Kimi K2: a section of calls, each "<|tool_call_begin|>" functions.NAME:INDEX
// "<|tool_call_argument_begin|>" {json} "<|tool_call_end|>".

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class KimiK2ToolCallParser : public TaggedToolCallParser {
 public:
  KimiK2ToolCallParser()
      : TaggedToolCallParser(std::string("<|tool_calls_section_begin|>"), std::string("<|tool_calls_section_end|>")) {}
  // One call; a section holding several calls reads as one JSON text and gives none.
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
  // Every call of every section: each section is split at its call starts.
  std::vector<ToolCall> parseEOS(std::string_view buffer, const ToolSpecs& tools) const override;
};

}  // namespace orvane
