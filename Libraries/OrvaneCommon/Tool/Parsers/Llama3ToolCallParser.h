#pragma once
// Llama 3: a JSON object {"name", "parameters" | "arguments", "id"} after an
// optional "<|python_tag|>", or a JSON list of them at end of stream; text
// that is no such JSON goes to the Pythonic parser.

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class Llama3ToolCallParser : public TaggedToolCallParser {
 public:
  Llama3ToolCallParser() : TaggedToolCallParser(std::nullopt, std::nullopt) {}
  bool supportsBareJSON() const override { return true; }
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
  std::vector<ToolCall> parseEOS(std::string_view buffer, const ToolSpecs& tools) const override;
};

}  // namespace orvane
