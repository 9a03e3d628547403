#pragma once
// Errors of starting a generation: settings that cannot be used and a prompt
// that cannot be generated from. Thrown before any work starts.

#include <exception>
#include <string>

namespace orvane {

class GenerateParametersError : public std::exception {
 public:
  enum class Case { invalidTemperature };
  static GenerateParametersError invalidTemperature(float temperature);
  Case kind() const { return case_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  GenerateParametersError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
  Case case_;
  std::string message_;
};

class TokenIteratorError : public std::exception {
 public:
  enum class Case { emptyPrompt, prefillLeftoverTooLong, emptyPrefillLeftover, emptyLogits };
  static TokenIteratorError emptyPrompt() { return TokenIteratorError(Case::emptyPrompt); }
  static TokenIteratorError prefillLeftoverTooLong() { return TokenIteratorError(Case::prefillLeftoverTooLong); }
  static TokenIteratorError emptyPrefillLeftover() { return TokenIteratorError(Case::emptyPrefillLeftover); }
  static TokenIteratorError emptyLogits() { return TokenIteratorError(Case::emptyLogits); }
  Case kind() const { return case_; }
  const char* what() const noexcept override;

 private:
  explicit TokenIteratorError(Case c) : case_(c) {}
  Case case_;
};

}  // namespace orvane
