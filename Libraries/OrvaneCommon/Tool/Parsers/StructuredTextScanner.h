#pragma once
// Walks loosely structured text once: brackets ( [ { nest, quoted runs and
// escape-marked spans carry no structure. Positions are byte offsets; all
// structural characters are ASCII.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class StructuredTextScanner {
 public:
  // `quotes`: the ASCII characters that open and close a quoted run.
  explicit StructuredTextScanner(std::string quotes = "\"", std::optional<std::string> escapeMarker = std::nullopt)
      : quotes_(std::move(quotes)), escapeMarker_(std::move(escapeMarker)) {}

  // First `c` at depth 0 outside quoted and escaped spans.
  std::optional<std::size_t> firstTopLevelIndex(char c, std::string_view text) const;
  // The bracket closing the group opened at `openedAt`; absent when it does
  // not close, a closer of another kind comes first, or `openedAt` is no opener.
  std::optional<std::size_t> endOfGroup(std::string_view text, std::size_t openedAt) const;
  // Parts between top-level separators; a last part of white space only is dropped.
  std::vector<std::string_view> splitTopLevel(std::string_view text, char separator) const;

  const std::string& quotes() const { return quotes_; }
  const std::optional<std::string>& escapeMarker() const { return escapeMarker_; }

  // The walk: `visit(position, character, depth)` answers false to stop.
  template <typename Visitor>
  void scan(std::string_view text, std::size_t from, Visitor&& visit) const;

 private:
  std::string quotes_;
  std::optional<std::string> escapeMarker_;
};

template <typename Visitor>
void StructuredTextScanner::scan(std::string_view text, std::size_t from, Visitor&& visit) const {
  int depth = 0;
  char quote = 0;
  bool escaped = false;
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (quote) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (escapeMarker_ && !escapeMarker_->empty() && text.compare(i, escapeMarker_->size(), *escapeMarker_) == 0) {
      const std::size_t close = text.find(*escapeMarker_, i + escapeMarker_->size());
      if (close == std::string_view::npos) return;
      i = close + escapeMarker_->size();
      continue;
    }
    if (quotes_.find(c) != std::string::npos) {
      quote = c;
      ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      if (!visit(i, c, depth)) return;
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth > 0) --depth;
      if (!visit(i, c, depth)) return;
    } else if (!visit(i, c, depth)) {
      return;
    }
    ++i;
  }
}

}  // namespace orvane
