#pragma once
// A tool call written as one JSON object ({"name", "arguments"}, optionally
// wrapped in "function", with an optional "id"), between two tags or bare.

#include "Libraries/OrvaneCommon/Tool/JSONLeadingObjectScanner.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class JSONToolCallParser : public TaggedToolCallParser {
 public:
  JSONToolCallParser(std::string startTag, std::string endTag, bool supportsBareJSON)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)), supportsBareJSON_(supportsBareJSON) {}

  bool supportsBareJSON() const override { return supportsBareJSON_; }
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;

  // The payload between the tags, already cut out.
  std::optional<ToolCall> parsePayload(std::string_view payload) const;
  // One call from JSON text holding one object.
  static std::optional<ToolCall> parseToolCall(std::string_view json);

 private:
  std::optional<ToolCall> parseRedundantOuterBraces(std::string_view text) const;
  bool supportsBareJSON_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
};

}  // namespace orvane
