/*
 * Finds the matches of a pattern and cuts a text into views at them. ranges gives the match spans,
 * splitAt turns spans into pieces under one of five delimiter behaviours, and split chains the
 * two. splitAddedTokens is a separate pass for added-token expressions that can emit a capture
 * group's text in place of the whole match.
 */
#include "Sources/Tokenizers/StringSplitting.h"

#include <algorithm>

#include "Platform/Text/Regex.h"

namespace tokenizers {

using platform::TextRange;

std::vector<TextRange> ranges(std::string_view text, const platform::Regex& pattern) {
  return pattern.findAll(text);
}

std::vector<TextRange> ranges(std::string_view text, std::string_view pattern, SearchMode mode) {
  if (mode == SearchMode::literal) return platform::findAllCanonical(text, pattern);
  // A pattern that fails to compile yields no ranges, so split then returns the whole text as one
  // piece.
  try {
    return platform::Regex(pattern).findAll(text);
  } catch (const platform::RegexError&) {
    return {};  // an expression that does not compile matches nothing
  }
}

std::vector<std::string_view> splitAt(std::string_view text, const std::vector<TextRange>& matches,
                                      SplitDelimiterBehavior behavior) {
  std::vector<std::string_view> out;
  // Every piece passes through here, so empty spans, including those of empty matches, are
  // dropped.
  auto piece = [&](std::size_t b, std::size_t e) {
    if (e > b) out.push_back(text.substr(b, e - b));
  };
  std::size_t start = 0;
  switch (behavior) {
    // With "a,b,c" and matches at the commas, removed gives a b c, and isolated gives a , b , c. A
    // match that begins before start overlaps text already emitted and is skipped.
    case SplitDelimiterBehavior::removed:
    case SplitDelimiterBehavior::isolated:
      for (const auto& m : matches) {
        if (m.begin < start) continue;
        piece(start, m.begin);
        if (behavior == SplitDelimiterBehavior::isolated) piece(m.begin, m.end);
        start = m.end;
      }
      break;
    case SplitDelimiterBehavior::contiguous: {
      // Adjacent matches form one delimiter piece.
      std::size_t i = 0;
      while (i < matches.size()) {
        if (matches[i].begin < start) {
          ++i;
          continue;
        }
        std::size_t b = matches[i].begin, e = matches[i].end;
        while (i + 1 < matches.size() && matches[i + 1].begin == e) e = matches[++i].end;
        piece(start, b);
        piece(b, e);
        start = e;
        ++i;
      }
      break;
    }
    case SplitDelimiterBehavior::mergedWithPrevious:
      for (const auto& m : matches) {
        if (m.begin < start) continue;
        // The delimiter ends the piece before it: "a,b,c" gives "a," "b," "c".
        piece(start, m.end);
        start = std::max(start, m.end);
      }
      break;
    case SplitDelimiterBehavior::mergedWithNext:
      for (const auto& m : matches) {
        // Each cut falls just before a match, so the delimiter opens the next piece: "a,b,c" gives
        // a ,b ,c. A match at offset 0 causes no cut.
        if (m.begin == 0 || m.begin <= start) continue;
        piece(start, m.begin);
        start = m.begin;
      }
      break;
  }
  piece(start, text.size());
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view pattern, SearchMode mode,
                                    SplitDelimiterBehavior behavior) {
  return splitAt(text, ranges(text, pattern, mode), behavior);
}

std::vector<std::string_view> split(std::string_view text, std::string_view pattern, SearchMode mode,
                                    bool includeSeparators) {
  return split(text, pattern, mode,
               includeSeparators ? SplitDelimiterBehavior::isolated : SplitDelimiterBehavior::removed);
}

std::vector<std::string_view> splitAddedTokens(std::string_view text, const platform::Regex& expression) {
  auto matches = expression.findAllMatches(text);
  // With no match, the text comes back as a single piece, even when it is empty.
  if (matches.empty()) return {text};
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (const auto& m : matches) {
    if (m.range.begin < start) continue;
    if (m.range.begin > start) out.push_back(text.substr(start, m.range.begin - start));
    TextRange chosen = m.range;
    // The highest-numbered group that took part decides the emitted text. Text matched outside
    // that group is not emitted, because start jumps to the match end.
    for (std::size_t g = m.groups.size(); g > 0; --g) {
      if (m.groups[g - 1]) {
        chosen = *m.groups[g - 1];
        break;
      }
    }
    out.push_back(text.substr(chosen.begin, chosen.size()));
    start = m.range.end;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace tokenizers
