/*
 * Implements the added-token matcher. The constructor ranks patterns longest-first, builds a byte
 * trie that stores entries where tokens end, and marks which first bytes can begin a token. split
 * walks the text once and asks consider, at each candidate start, for the token with the lowest
 * priority number. The white-space helpers decode UTF-8 through platform functions, so lstrip and
 * rstrip runs also cover non-ASCII white space. Within one split step, a lower priority always
 * replaces a higher one, and equal priorities keep the first one found.
 */
#include "Sources/Tokenizers/AddedTokens.h"

#include <algorithm>
#include <numeric>

#include "Platform/Text/Unicode.h"

namespace tokenizers {

namespace {

// White space as regular expressions mean "\s"; `end` receives the next position.
bool whiteSpaceAt(std::string_view text, std::size_t at, std::size_t& end) {
  // In ASCII, space and the bytes from tab through carriage return count, and end is at + 1. A
  // non-ASCII byte is decoded as one scalar, and nextScalar advances end past it.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    end = at + 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  end = at;
  return platform::isWhiteSpace(platform::nextScalar(text, end));
}

std::size_t skipWhiteSpace(std::string_view text, std::size_t at) {
  std::size_t next = at;
  while (at < text.size() && whiteSpaceAt(text, at, next)) at = next;
  // Returns the first position that is not white space, or text.size() when the run reaches the
  // end.
  return at;
}

// Whether the scalar ending just before `at` is white space.
bool whiteSpaceBefore(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  // Steps back over at most three continuation bytes to find a lead byte. The check passes only if
  // that scalar is white space and ends exactly at `at`.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t end;
  return whiteSpaceAt(text, start, end) && end == at;
}

}  // namespace

AddedTokensMatcher::AddedTokensMatcher(const std::vector<AddedTokenPattern>& patterns) {
  std::vector<std::size_t> order(patterns.size());
  std::vector<std::size_t> lengths(patterns.size());
  // Length is counted in graphemes, not bytes, so a multi-byte character counts as one.
  for (std::size_t i = 0; i < patterns.size(); ++i) lengths[i] = platform::graphemeCount(patterns[i].content);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps file order among equal lengths; a pattern's place in this order becomes its
  // priority.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });

  // Node 0 is the root. child() uses 0 to mean "no child", which works because the root is never
  // anyone's child.
  nodes_.emplace_back();
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const AddedTokenPattern& p = patterns[order[rank]];
    if (p.content.empty()) continue;  // would match everywhere and take nothing
    std::uint32_t node = 0;
    for (unsigned char b : p.content) {
      std::uint32_t next = child(node, b);
      if (next == 0) {
        next = static_cast<std::uint32_t>(nodes_.size());
        auto& kids = nodes_[node].children;
        // Children stay sorted by byte so child() can binary-search them.
        kids.insert(std::lower_bound(kids.begin(), kids.end(), std::make_pair(b, std::uint32_t{0})),
                    std::make_pair(b, next));
        nodes_.emplace_back();
      }
      node = next;
    }
    // Patterns with identical content share this node; the one with the lower rank wins in
    // consider.
    nodes_[node].entries.push_back({static_cast<std::uint32_t>(rank), p.lstrip, p.rstrip});
    // split uses these flags to skip positions where no token can begin.
    firstByte_[static_cast<unsigned char>(p.content[0])] = true;
    anyLstrip_ |= p.lstrip;
  }
}

std::uint32_t AddedTokensMatcher::child(std::uint32_t node, unsigned char byte) const {
  const auto& kids = nodes_[node].children;
  auto it = std::lower_bound(kids.begin(), kids.end(), std::make_pair(byte, std::uint32_t{0}));
  // Returns 0 when no edge for the byte exists.
  return it != kids.end() && it->first == byte ? it->second : 0;
}

void AddedTokensMatcher::consider(std::string_view text, std::size_t at, bool any, Match& best) const {
  std::uint32_t node = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    node = child(node, static_cast<unsigned char>(text[i]));
    if (node == 0) return;
    // Every token ending at this byte competes, so shorter tokens along the path are also
    // candidates. Tokens without lstrip count only when `any` is set, that is, at the scan
    // position itself.
    for (const Entry& e : nodes_[node].entries)
      if ((any || e.lstrip) && e.priority < best.priority) best = {e.priority, at, i + 1, e.rstrip};
  }
}

void AddedTokensMatcher::split(std::string_view text, std::vector<std::string_view>& sections) const {
  sections.clear();
  std::size_t sectionStart = 0, lastEnd = 0;
  // sectionStart marks where unmatched text begins. lastEnd marks where the last match ended,
  // including any white space taken by rstrip.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    // Priority UINT32_MAX means no match has been found yet.
    Match best;
    // An lstrip token may start after a run of white space beginning here
    // (the run's later positions would only find the same tokens again).
    if (anyLstrip_ && (c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : true) && whiteSpaceAt(text, i, next) &&
        (i == lastEnd || !whiteSpaceBefore(text, i))) {
      // Runs only at the start of a run, or directly after a match, so a run is searched once. For
      // example, in "a  <x>" with an lstrip "<x>", at i=1 the run ends at 3 and the token is found
      // there. "a" becomes a section and the two spaces belong to none.
      const std::size_t runEnd = skipWhiteSpace(text, i);
      // Larger starts first: within one token the white space is taken greedily.
      std::vector<std::size_t> starts;
      for (std::size_t p = i; p < runEnd;) {
        starts.push_back(p);
        whiteSpaceAt(text, p, p);
      }
      if (runEnd < text.size() && firstByte_[static_cast<unsigned char>(text[runEnd])])
        consider(text, runEnd, false, best);
      for (auto it = starts.rbegin(); it != starts.rend(); ++it)
        if (*it != i && firstByte_[static_cast<unsigned char>(text[*it])]) consider(text, *it, false, best);
    }
    if (firstByte_[c]) consider(text, i, true, best);
    if (best.priority == UINT32_MAX) {
      // With no match, the scan advances one byte for ASCII. For other bytes, next is past the
      // whole scalar only when the lstrip test decoded it; otherwise the scan advances one byte.
      i = c < 0x80 ? i + 1 : std::max(next, i + 1);
      continue;
    }
    std::size_t end = best.contentEnd;
    // With rstrip, the consumed end extends over the following white space, which is then skipped.
    if (best.rstrip) end = skipWhiteSpace(text, end);
    // Pending text is cut at i, not at contentBegin, so white space taken by lstrip is dropped.
    if (i > sectionStart) sections.push_back(text.substr(sectionStart, i - sectionStart));
    sections.push_back(text.substr(best.contentBegin, best.contentEnd - best.contentBegin));
    // Scanning resumes after the match and any white space taken with it.
    sectionStart = lastEnd = i = end;
  }
  // Pushes the trailing text, or an empty view for empty input. Nothing is pushed when the last
  // match ends exactly at the end of the text.
  if (sectionStart < text.size() || sections.empty()) sections.push_back(text.substr(sectionStart));
}

}  // namespace tokenizers
