#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::jinja {
struct CompileOptions;
}

namespace platform::jinja::detail {

enum class TokenType : std::uint8_t {
  Text,
  VariableBegin,
  VariableEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Integer,
  Float,
  Operator,
  End,
};

struct Token {
  TokenType type;
  int line;
  std::string text;  // text, name, decoded string or operator
  std::int64_t integer = 0;
  double number = 0;
};

// Splits a template into text and tag tokens, applying whitespace control,
// trim_blocks and lstrip_blocks. Throws TemplateSyntaxError.
std::vector<Token> tokenize(std::string_view source, const CompileOptions& options);

}  // namespace platform::jinja::detail
