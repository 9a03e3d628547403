#pragma once
// Expressions in tokenizer files were written for engines whose \s is the
// Unicode White_Space property (it includes U+000B and U+0085); ICU's \s is
// [\t\n\f\r\p{Z}]. The expression is rewritten so that ICU matches the same text.

#include <string>
#include <string_view>

namespace tokenizers::detail {

// \s -> \p{White_Space}, \S -> \P{White_Space}, outside \Q...\E quotes.
std::string withUnicodeWhitespace(std::string_view pattern);

}  // namespace tokenizers::detail
