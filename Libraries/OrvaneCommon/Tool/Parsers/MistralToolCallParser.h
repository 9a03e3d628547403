#pragma once
// Mistral: "[TOOL_CALLS]" NAME ["[CALL_ID]" ID] "[ARGS]" {json}.

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class MistralToolCallParser : public TaggedToolCallParser {
 public:
  MistralToolCallParser() : TaggedToolCallParser(std::string("[TOOL_CALLS]"), std::nullopt) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
};

}  // namespace orvane
