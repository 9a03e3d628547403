#pragma once
// Holds back streamed text that may still become a stop string, and ends the
// stream at the first stop string found. The stop string and what follows it
// are never released. Lengths count characters (grapheme clusters); matching
// is under canonical equivalence.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class StopStringFilter {
 public:
  struct Result {
    std::optional<std::string> text;  // released now; absent when nothing is
    bool stopped = false;
  };

  StopStringFilter() = default;
  // Empty strings are dropped; the rest are kept longest first, equal lengths in ascending order.
  explicit StopStringFilter(const std::set<std::string>& stopStrings);

  Result process(std::string_view piece);
  // The text still held back; absent without stop strings, after a stop, or when nothing is held.
  std::optional<std::string> finish();

  const std::vector<std::string>& stopStrings() const { return stopStrings_; }
  const std::string& buffer() const { return buffer_; }
  bool stopped() const { return stopped_; }

 private:
  struct Entry {
    std::vector<std::size_t> boundaries;  // grapheme boundaries of the stop string, 0 and size included
  };
  std::size_t heldBackTailBytes() const;

  std::vector<std::string> stopStrings_;
  std::vector<Entry> entries_;
  std::size_t maxStopBytes_ = 0;
  bool asciiOnly_ = true;
  std::string buffer_;
  bool stopped_ = false;
};

}  // namespace orvane
