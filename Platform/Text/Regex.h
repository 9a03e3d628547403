#pragma once
// Regular expressions with ICU syntax (\p{...}, (?i:...), look-ahead, capture
// groups, "$1" replacement templates). A Regex is compiled once and may be
// shared by any number of threads: each search makes its own matcher.
// Searches on UTF-8 text report byte positions; searches on UTF-16 text
// report code-unit positions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Text/Unicode.h"

namespace platform {

// Thrown when an expression does not compile; what() names the ICU error.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegexMatch {
  TextRange range;
  // Capture groups 1..n; absent for a group that took no part in the match.
  std::vector<std::optional<TextRange>> groups;
};

class Regex {
 public:
  enum Option : unsigned {
    none = 0,
    caseInsensitive = 1u << 0,
    multiline = 1u << 1,   // ^ and $ at line ends
    dotAll = 1u << 2,      // . matches line ends
    comments = 1u << 3,    // white space and #-comments in the pattern
  };

  // Work allowed for one match, in ICU's steps (roughly milliseconds); a
  // search that needs more throws RegexError instead of hanging.
  static constexpr std::int32_t defaultMatchTimeLimit = 10000;

  // Throws RegexError.
  explicit Regex(std::string_view pattern, unsigned options = none,
                 std::int32_t matchTimeLimit = defaultMatchTimeLimit);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const { return source_; }
  std::size_t groupCount() const;

  // All matches over the whole text, left to right (an empty match advances
  // the search by one character). Searches throw RegexError when a match
  // exceeds the time limit or ICU's backtracking stack.
  std::vector<TextRange> findAll(std::string_view text) const;
  std::vector<RegexMatch> findAllMatches(std::string_view text) const;
  std::vector<TextRange> findAll(std::u16string_view text) const;
  // The first match starting at or after byte `from`.
  std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;
  // True when the whole text matches.
  bool fullMatch(std::string_view text) const;
  // Every match replaced by `replacement` read as a template: "$n" inserts
  // group n, a backslash takes the next character literally.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Compiled;
  std::string source_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform
