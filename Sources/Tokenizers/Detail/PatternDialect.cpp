/*
 * Rewrites an expression one escape at a time, replacing \s and \S with White_Space property
 * classes. It tracks \Q...\E quoting so that quoted literal text is copied untouched.
 */
#include "Sources/Tokenizers/Detail/PatternDialect.h"

namespace tokenizers::detail {

std::string withUnicodeWhitespace(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool quoted = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A trailing lone backslash is copied as is.
    if (c != '\\' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    char next = pattern[i + 1];
    ++i;
    if (quoted) {
      // Inside a quote every escape is copied verbatim, and only \E ends the quote.
      if (next == 'E') quoted = false;
      out.push_back('\\');
      out.push_back(next);
    } else if (next == 's') {
      out.append("\\p{White_Space}");
    } else if (next == 'S') {
      out.append("\\P{White_Space}");
    } else {
      if (next == 'Q') quoted = true;
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return out;
}

}  // namespace tokenizers::detail
