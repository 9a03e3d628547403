#pragma once
// How a model marks its reasoning: delimiters, implicit end delimiters, the
// template switch, the budget transition and whether delimiters are special tokens.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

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
};

}  // namespace orvane
