#pragma once
// What a tokenizer folder says about a model's tool-call syntax: the explicit
// "tool_parser_type" of tokenizer_config.json and the chat template (from that
// file, else chat_template.jinja), and the format chosen from them.

#include <optional>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"

namespace orvane {

struct TokenizerToolCallConfiguration {
  std::optional<std::string> chatTemplate;
  std::optional<std::string> toolParserType;

  TokenizerToolCallConfiguration() = default;
  // Never fails: an unreadable or malformed file contributes nothing.
  explicit TokenizerToolCallConfiguration(const std::string& directory);
};

// The "tool_parser_type" names, compared lowercased; absent for others.
std::optional<ToolCallFormat> toolCallFormatFromToolParserType(std::string_view parserType);
// The first format whose marker signature the template holds.
std::optional<ToolCallFormat> inferredToolCallFormat(std::string_view chatTemplate);
// The parser type when it names a format; else the inferred format, except
// that a channel format proposed by the model is kept and qwen3_5 keeps its
// json / xml_function look-alikes; else the model's own proposal.
std::optional<ToolCallFormat> resolvedToolCallFormat(const std::string& tokenizerDirectory,
                                                     std::optional<ToolCallFormat> modelFormat);

}  // namespace orvane
