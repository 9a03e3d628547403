/*
 * Maps each tool-call format to its external name and back, builds the text parser for a format,
 * and answers two prompt-cache questions about a format. The name table is indexed by the
 * enumerator's numeric value, and lookup by name walks allToolCallFormats and compares each name
 * through rawValue. createParser picks a parser class and the tag strings it is built with, so
 * several formats share one parser class and differ only in their tags or a flag.
 */
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"

#include <stdexcept>
#include <string>

#include "Libraries/OrvaneCommon/PromptCacheReuse.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ATEMToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/GLM4ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/GemmaFunctionParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/JSONToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/KimiK2ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/Llama3ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/MiniMaxM2ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/MistralToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/PythonicToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/Qwen35ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/XMLFunctionParser.h"

namespace orvane {

namespace {
// Indexed by the enumerator's value, so entry i is the name of the enumerator declared i-th and a
// new format's name must go at the same position; for example qwen35 has value 3 and maps to
// "qwen3_5".
constexpr std::string_view kRawValues[] = {"json",  "lfm2",    "xml_function", "qwen3_5", "glm4",
                                           "gemma", "gemma4",  "kimi_k2",      "minimax_m2", "atem",
                                           "mistral", "llama3", "gpt_oss"};
}  // namespace

// Precondition: format is one of the declared enumerators, since its value is used directly as the
// table index.
std::string_view rawValue(ToolCallFormat format) { return kRawValues[static_cast<int>(format)]; }

std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw) {
  // The comparison is exact and case-sensitive, so "JSON" or " json" give no format.
  for (auto f : allToolCallFormats)
    if (rawValue(f) == raw) return f;
  return std::nullopt;
}

ToolCallFormat decodeToolCallFormat(std::string_view raw) {
  if (auto f = toolCallFormatFromRawValue(raw)) return *f;
  // For example decodeToolCallFormat("yaml") throws, and the message ends with the rejected
  // string.
  throw std::invalid_argument("Cannot initialize ToolCallFormat from invalid String value " + std::string(raw));
}

std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json:
      // json and gpt_oss share JSONToolCallParser and its tags and differ only in the third
      // argument: true here, false for gptOSS.
      return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", true);
    case ToolCallFormat::gptOSS:
      return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", false);
    case ToolCallFormat::lfm2:
      return std::make_unique<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
    case ToolCallFormat::xmlFunction:
      return std::make_unique<XMLFunctionParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::qwen35:
      return std::make_unique<Qwen35ToolCallParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::glm4:
      // These formats get parsers built without arguments, so any tags they have come from the
      // parser classes themselves.
      return std::make_unique<GLM4ToolCallParser>();
    case ToolCallFormat::gemma:
      // Both Gemma formats use one parser class and differ only in the open, close and third
      // strings passed to it.
      return std::make_unique<GemmaFunctionParser>("<start_function_call>", "<end_function_call>", "<escape>");
    case ToolCallFormat::gemma4:
      return std::make_unique<GemmaFunctionParser>("<|tool_call>", "<tool_call|>", "<|\"|>");
    case ToolCallFormat::kimiK2:
      return std::make_unique<KimiK2ToolCallParser>();
    case ToolCallFormat::minimaxM2:
      return std::make_unique<MiniMaxM2ToolCallParser>();
    case ToolCallFormat::atem:
      return std::make_unique<ATEMToolCallParser>();
    case ToolCallFormat::mistral:
      return std::make_unique<MistralToolCallParser>();
    case ToolCallFormat::llama3:
      return std::make_unique<Llama3ToolCallParser>();
  }
  // Reached only when format holds a value that matches no case; the json parser is the fallback.
  return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", true);
}

PromptCacheReuseRules promptCacheReuseRules(ToolCallFormat, const Tokenizer&) { return {}; }

// Worked example: two assistant messages carrying 3 and 1 calls give 4 for atem and 2 for gpt_oss.
std::int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, std::span<const platform::json::Value> messages) {
  if (format != ToolCallFormat::atem && format != ToolCallFormat::gptOSS) return 0;
  std::int64_t count = 0;
  for (const auto& m : messages) {
    if (!m.isObject()) continue;
    const auto role = m.find("role");
    // Entries that are not objects, and messages whose role is not exactly the string "assistant",
    // are skipped.
    if (!role || !role->isString() || role->stringValue() != "assistant") continue;
    const auto calls = m.find("tool_calls");
    // A missing, non-array or empty tool_calls counts nothing for either format.
    if (!calls || !calls->isArray() || calls->empty()) continue;
    count += format == ToolCallFormat::atem ? static_cast<std::int64_t>(calls->size()) : 1;
  }
  return count;
}

}  // namespace orvane
