/*
 * Produces the template context that turns reasoning on or off and holds the preset
 * ReasoningConfigs, each built once as a function-local static and returned by value. It also
 * offers a name check for likely reasoning models.
 */
#include "Libraries/OrvaneCommon/ReasoningConfig.h"

#include <algorithm>
#include <cctype>

#include "Platform/JSON/Value.h"

namespace orvane {

std::optional<platform::json::Value> ReasoningPromptStrategy::additionalContext(
    std::optional<bool> thinkingEnabled) const {
  if (const TemplateFlag* flag = std::get_if<TemplateFlag>(&value)) {
    // E.g. key "enable_thinking" with default true gives {"enable_thinking": true} when nothing is
    // requested and false when false is requested.
    return platform::json::Value::object(
        {{flag->key, platform::json::Value(thinkingEnabled.value_or(flag->defaultOn))}});
  }
  // Strategies without a template flag cannot turn reasoning off: asking for false throws, while
  // true or no request adds no context.
  if (thinkingEnabled && !*thinkingEnabled) throw ReasoningError::cannotDisableReasoning();
  return std::nullopt;
}

namespace {

const ReasoningConfig& thinkTags() {
  static const ReasoningConfig config("<think>", "</think>", ReasoningPromptStrategy::templateFlag("enable_thinking", true),
                                      true);
  return config;
}

const ReasoningConfig& alwaysOn() {
  static const ReasoningConfig config("<think>", "</think>", ReasoningPromptStrategy::alwaysOn(), false);
  return config;
}

const ReasoningConfig& qwenTagged() {
  static const ReasoningConfig config("<think>", "</think>", ReasoningPromptStrategy::templateFlag("enable_thinking", true),
                                      true, {"<tool_call>"});
  return config;
}

// The only preset carrying a ReasoningBudgetTransition; its two strings are passed as given.
const ReasoningConfig& qwen3Config() {
  static const ReasoningConfig config(
      "<think>", "</think>", ReasoningPromptStrategy::templateFlag("enable_thinking", true), true, {"<tool_call>"},
      ReasoningBudgetTransition{"\n\n Considering the limited time by the user, I have to give the solution based on "
                                "the thinking directly now.\n",
                                "\n\n"});
  return config;
}

}  // namespace

ReasoningConfig ReasoningConfig::thinkTagsWithEnableThinking() { return thinkTags(); }
ReasoningConfig ReasoningConfig::alwaysOnThinking() { return alwaysOn(); }
ReasoningConfig QwenReasoningProtocol::tagged() { return qwenTagged(); }
ReasoningConfig QwenReasoningProtocol::qwen3() { return qwen3Config(); }

bool ReasoningHeuristics::isLikelyReasoningModel(std::string_view name) {
  std::string lower(name);
  // Lower-cases through unsigned char, since std::tolower on a negative char value is undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Substring match, so "Qwen3-8B" lower-cased contains "qwen3" and counts.
  for (std::string_view needle : {"qwen3", "deepseek-r1", "r1-distill"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace orvane
