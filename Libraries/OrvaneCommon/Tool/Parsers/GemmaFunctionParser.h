#pragma once
// Gemma: call:NAME{key:value,...} between two markers; values wrapped in the
// escape marker are taken literally.

#include "Libraries/OrvaneCommon/Tool/Parsers/BareKeyJSONParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/StructuredTextScanner.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

class GemmaFunctionParser : public TaggedToolCallParser {
 public:
  GemmaFunctionParser(std::string startTag, std::string endTag, std::string escapeMarker);
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs& tools) const override;
  const std::optional<std::string>& escapeMarker() const { return escapeMarker_; }

 private:
  std::optional<std::string> escapeMarker_;
  StructuredTextScanner scanner_;
  BareKeyJSONParser structuredValues_;
};

}  // namespace orvane
