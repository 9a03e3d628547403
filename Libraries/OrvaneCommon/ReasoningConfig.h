#pragma once
// How a model marks its reasoning: delimiters, implicit end delimiters, the
// template switch, the budget transition and whether delimiters are special tokens.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::json {
class Value;
}

namespace orvane {

class ReasoningError : public std::exception {
 public:
  enum class Case { cannotDisableReasoning };
  static ReasoningError cannotDisableReasoning() { return ReasoningError(); }
  Case kind() const { return Case::cannotDisableReasoning; }
  const char* what() const noexcept override { return "This model cannot turn its reasoning off."; }
  friend bool operator==(const ReasoningError&, const ReasoningError&) { return true; }

 private:
  ReasoningError() = default;
};

struct ReasoningPromptStrategy {
  // The template switches thinking by a boolean context variable.
  struct TemplateFlag {
    std::string key;
    bool defaultOn = false;
    friend bool operator==(const TemplateFlag&, const TemplateFlag&) = default;
  };
  struct AlwaysOn {
    friend bool operator==(const AlwaysOn&, const AlwaysOn&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  std::variant<TemplateFlag, AlwaysOn, None> value = None{};

  static ReasoningPromptStrategy templateFlag(std::string key, bool defaultOn) {
    return {TemplateFlag{std::move(key), defaultOn}};
  }
  static ReasoningPromptStrategy alwaysOn() { return {AlwaysOn{}}; }
  static ReasoningPromptStrategy none() { return {None{}}; }

  // Template-context entries for the caller's choice (absent: no choice):
  // a template flag gives {key: choice or defaultOn}; the other strategies
  // give nothing, and throw ReasoningError for a choice of false.
  std::optional<platform::json::Value> additionalContext(std::optional<bool> thinkingEnabled) const;
  friend bool operator==(const ReasoningPromptStrategy&, const ReasoningPromptStrategy&) = default;
};

struct ReasoningBudgetTransition {
  std::string beforeEndDelimiter;
  std::string afterEndDelimiter;
  static ReasoningBudgetTransition immediate() { return {}; }
  friend bool operator==(const ReasoningBudgetTransition&, const ReasoningBudgetTransition&) = default;
};

struct ReasoningConfig {
  std::string startDelimiter;
  std::string endDelimiter;
  ReasoningPromptStrategy promptStrategy;
  std::vector<std::string> implicitEndDelimiters;
  std::optional<ReasoningBudgetTransition> budgetTransition;
  bool isSpecialToken = false;

  ReasoningConfig() = default;
  // The flag comes before the implicit end delimiters, as callers write it.
  ReasoningConfig(std::string startDelimiter, std::string endDelimiter, ReasoningPromptStrategy promptStrategy,
                  bool isSpecialToken, std::vector<std::string> implicitEndDelimiters = {},
                  std::optional<ReasoningBudgetTransition> budgetTransition = std::nullopt)
      : startDelimiter(std::move(startDelimiter)),
        endDelimiter(std::move(endDelimiter)),
        promptStrategy(std::move(promptStrategy)),
        implicitEndDelimiters(std::move(implicitEndDelimiters)),
        budgetTransition(std::move(budgetTransition)),
        isSpecialToken(isSpecialToken) {}

  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;

  // "<think>" ... "</think>", switched by "enable_thinking" (default on), special tokens.
  static ReasoningConfig thinkTagsWithEnableThinking();
  // "<think>" ... "</think>" always on, plain text.
  static ReasoningConfig alwaysOnThinking();
};

// The Qwen reasoning protocols: think tags switched by "enable_thinking",
// ended early by "<tool_call>"; qwen3 adds the budget transition text.
struct QwenReasoningProtocol {
  static ReasoningConfig tagged();
  static ReasoningConfig qwen3();
};

struct ReasoningHeuristics {
  // Names holding "qwen3", "deepseek-r1" or "r1-distill", ignoring case.
  static bool isLikelyReasoningModel(std::string_view name);
};

}  // namespace orvane
