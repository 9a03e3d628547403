#pragma once
// Cutting a text at the matches of a pattern, found by literal search
// (characters compared under canonical equivalence) or by regular expression.
// Pieces are views into the input text.

#include <string_view>
#include <vector>

#include "Platform/Text/Unicode.h"

namespace platform {
class Regex;
}

namespace tokenizers {

enum class SplitDelimiterBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

enum class SearchMode { literal, regularExpression };

// Match ranges, left to right; an empty match moves the search one character on.
std::vector<platform::TextRange> ranges(std::string_view text, std::string_view pattern, SearchMode mode);
std::vector<platform::TextRange> ranges(std::string_view text, const platform::Regex& pattern);

// Pieces between matches (and the matches themselves with includeSeparators);
// empty pieces are never produced.
std::vector<std::string_view> split(std::string_view text, std::string_view pattern, SearchMode mode,
                                    bool includeSeparators);
std::vector<std::string_view> split(std::string_view text, std::string_view pattern, SearchMode mode,
                                    SplitDelimiterBehavior behavior);
// The same over precomputed match ranges.
std::vector<std::string_view> splitAt(std::string_view text, const std::vector<platform::TextRange>& matches,
                                      SplitDelimiterBehavior behavior);

// The added-token split: text between matches, and for each match the text
// of its highest-numbered participating group (group 0 being the whole match).
std::vector<std::string_view> splitAddedTokens(std::string_view text, const platform::Regex& expression);

}  // namespace tokenizers
