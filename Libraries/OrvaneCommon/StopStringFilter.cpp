/*
 * Streams text through a buffer and releases only the part that can no longer start a stop string.
 * The constructor sorts the stop strings and records each one's grapheme boundaries and whether
 * all of them are plain ASCII. process appends each piece and cuts at the earliest match anywhere
 * in the buffer. Without a match it keeps back the longest buffer tail that is a proper prefix of
 * some stop string, as measured by heldBackTailBytes. finish hands over whatever is still held
 * once the stream ends without a stop.
 */
#include "Libraries/OrvaneCommon/StopStringFilter.h"

#include <algorithm>

#include "Platform/Text/Unicode.h"

namespace orvane {

namespace {

bool isPlainAscii(std::string_view text) {
  // CR LF is one character, so a carriage return leaves the byte path.
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
  return true;
}

}  // namespace

StopStringFilter::StopStringFilter(const std::set<std::string>& stopStrings) {
  std::vector<std::pair<std::size_t, std::string>> sorted;
  for (const auto& s : stopStrings)
    if (!s.empty()) sorted.emplace_back(platform::graphemeCount(s), s);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  // entries_ and stopStrings_ are filled in the same order, so index i of one describes index i of
  // the other; heldBackTailBytes relies on that pairing.
  for (auto& [count, s] : sorted) {
    asciiOnly_ = asciiOnly_ && isPlainAscii(s);
    maxStopBytes_ = std::max(maxStopBytes_, s.size());
    entries_.push_back(Entry{platform::graphemeBoundaries(s)});
    stopStrings_.push_back(std::move(s));
  }
}

StopStringFilter::Result StopStringFilter::process(std::string_view piece) {
  if (stopped_) return {std::nullopt, true};
  if (stopStrings_.empty()) {
    if (piece.empty()) return {std::nullopt, false};
    return {std::string(piece), false};
  }
  buffer_.append(piece);

  // The byte path needs both the stop strings and the whole buffer to be free of non-ASCII bytes
  // and carriage returns; otherwise canonical search is used.
  const bool bytePath = asciiOnly_ && isPlainAscii(buffer_);
  std::optional<std::size_t> earliest;
  for (const auto& s : stopStrings_) {
    std::optional<std::size_t> at;
    if (bytePath) {
      const std::size_t p = buffer_.find(s);
      if (p != std::string::npos) at = p;
    } else if (auto r = platform::findCanonical(buffer_, s)) {
      at = r->begin;
    }
    // Every stop string is searched, and the lowest start offset wins, whichever string matched
    // there.
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (earliest) {
    std::string released = buffer_.substr(0, *earliest);
    buffer_.clear();
    stopped_ = true;
    if (released.empty()) return {std::nullopt, true};
    return {std::move(released), true};
  }

  // Example: buffer "abc<e" with stop string "<end>" keeps 2 bytes and releases "abc".
  const std::size_t keep = heldBackTailBytes();
  if (keep >= buffer_.size()) return {std::nullopt, false};
  std::string released = buffer_.substr(0, buffer_.size() - keep);
  buffer_.erase(0, buffer_.size() - keep);
  return {std::move(released), false};
}

std::size_t StopStringFilter::heldBackTailBytes() const {
  if (buffer_.empty()) return 0;
  if (asciiOnly_ && isPlainAscii(buffer_)) {
    std::size_t best = 0;
    for (const auto& s : stopStrings_) {
      // A full match was already handled by process, so at most size - 1 bytes can be a pending
      // prefix; a one-byte stop string never holds anything back.
      const std::size_t top = std::min(s.size() - 1, buffer_.size());
      // Only lengths longer than the best found so far are tried, from the longest down, so the
      // first hit for each string is its longest.
      for (std::size_t k = top; k > best; --k) {
        if (std::string_view(buffer_).substr(buffer_.size() - k) == std::string_view(s).substr(0, k)) {
          best = k;
          break;
        }
      }
    }
    return best;
  }
  // Characters of the buffer's tail; canonically equal texts may differ in
  // byte length, so the window is generous.
  const std::size_t window = std::min(buffer_.size(), maxStopBytes_ * 4 + 16);
  const std::size_t windowStart = buffer_.size() - window;
  const std::string_view tail = std::string_view(buffer_).substr(windowStart);
  const std::vector<std::size_t> b = platform::graphemeBoundaries(tail);
  // b holds chars + 1 offsets, with 0 and the tail length included.
  const std::size_t chars = b.size() - 1;
  std::size_t best = 0;
  std::size_t bestBytes = 0;
  for (std::size_t i = 0; i < stopStrings_.size(); ++i) {
    const auto& s = stopStrings_[i];
    const auto& sb = entries_[i].boundaries;
    // sb.size() - 2 is one less than the stop string's character count, which is the longest
    // proper prefix.
    const std::size_t top = std::min(sb.size() - 2, chars);
    for (std::size_t k = top; k > best; --k) {
      // b[chars - k] is the byte offset in the tail where its last k characters begin; the result
      // is returned in buffer bytes, not characters.
      const std::string_view suffix = tail.substr(b[chars - k]);
      const std::string_view prefix = std::string_view(s).substr(0, sb[k]);
      if (platform::canonicallyEqual(suffix, prefix)) {
        best = k;
        bestBytes = suffix.size();
        break;
      }
    }
  }
  return bestBytes;
}

std::optional<std::string> StopStringFilter::finish() {
  if (stopStrings_.empty() || stopped_ || buffer_.empty()) return std::nullopt;
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

}  // namespace orvane
