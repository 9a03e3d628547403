#pragma once
// The tool-call syntax of a model family: thirteen formats with their external
// names, and the parser each one builds.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/ToolCallFormat.h"
#include "Platform/JSON/Value.h"

namespace orvane {

enum class ToolCallFormat : std::uint8_t {
  json, lfm2, xmlFunction, qwen35, glm4, gemma, gemma4, kimiK2, minimaxM2, atem, mistral, llama3, gptOSS
};

class ToolCallParser;
class Tokenizer;
class PromptCacheReuseRule;
using PromptCacheReuseRules = std::vector<std::shared_ptr<const PromptCacheReuseRule>>;

inline constexpr std::array<ToolCallFormat, 13> allToolCallFormats = {
    ToolCallFormat::json,   ToolCallFormat::lfm2,      ToolCallFormat::xmlFunction, ToolCallFormat::qwen35,
    ToolCallFormat::glm4,   ToolCallFormat::gemma,     ToolCallFormat::gemma4,      ToolCallFormat::kimiK2,
    ToolCallFormat::minimaxM2, ToolCallFormat::atem,   ToolCallFormat::mistral,     ToolCallFormat::llama3,
    ToolCallFormat::gptOSS};

// "json", "lfm2", "xml_function", "qwen3_5", ...
std::string_view rawValue(ToolCallFormat format);
// Exact match of a raw value; absent for any other string.
std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw);
// Throws std::invalid_argument naming the string when it is no format.
ToolCallFormat decodeToolCallFormat(std::string_view raw);

// A new parser of the format's text syntax. The channel formats (atem,
// gptOSS) get their text parser; their token-level decoders are built elsewhere.
std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format);

// The prompt-cache rules a chat session asks before the standard ones. Only
// the channel formats have any (a tool-result turn restarts after the call
// token), and those come with their channel adapters; until then: none.
PromptCacheReuseRules promptCacheReuseRules(ToolCallFormat format, const Tokenizer& tokenizer);
// Structured tool calls in a chat (message objects; an assistant message's
// calls under "tool_calls"): atem counts calls, gpt_oss counts assistant
// messages holding any, every other format 0.
std::int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, std::span<const platform::json::Value> messages);

}  // namespace orvane
