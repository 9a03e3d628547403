#pragma once
// A hand-written scanner for the split expression of GPT-4-style byte-level
// tokenizers (Qwen2/3 with single digits, Llama 3 with up to three):
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,k}
//   | ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// It cuts text exactly where the expression's matches do (\s meaning the
// White_Space property), without a regex engine or UTF-16.

#include <optional>
#include <string_view>
#include <vector>

namespace tokenizers::detail {

class WordSplitScanner {
 public:
  // The scanner for `pattern` when it is one of the known expressions.
  static std::optional<WordSplitScanner> recognise(std::string_view pattern);
  explicit WordSplitScanner(int maxDigits) : maxDigits_(maxDigits) {}

  // The pieces of `text` in order, as views into it; their concatenation is `text`.
  void split(std::string_view text, std::vector<std::string_view>& pieces) const;

 private:
  int maxDigits_;
};

}  // namespace tokenizers::detail
