#pragma once
// Tool calls written as Python call expressions, usually a list between two
// markers: [get_weather(city='Paris', days=3), get_time()]. Keyword arguments
// only; values typed by the tool's schema or read as Python literals.

#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class PythonicToolCallParser : public TaggedToolCallParser {
 public:
  PythonicToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)) {}

  // The first call of the section.
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
  // Every call of every section.
  std::vector<ToolCall> parseEOS(std::string_view buffer, const ToolSpecs& tools) const override;
  std::vector<ToolCall> parseMultiple(std::string_view content, const ToolSpecs& tools) const;
};

}  // namespace orvane
