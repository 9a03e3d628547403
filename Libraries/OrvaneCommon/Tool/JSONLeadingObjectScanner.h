#pragma once
// Finds a balanced JSON object at the head of a text (strings, escapes and
// brace depth only; no value is built), and tells whether a text so far still
// looks like the start of one.

#include <optional>
#include <string_view>
#include <utility>

namespace orvane {

struct JSONLeadingObjectScanner {
  enum class PrefixState : std::uint8_t { incomplete, objectStart, notObject };
  struct Split {
    std::string_view object;    // from the opening through the closing brace
    std::string_view trailing;  // everything after it, possibly empty
  };

  char startCharacter = '{';

  // Leading white space is skipped and belongs to neither part.
  std::optional<Split> splitLeadingObject(std::string_view text) const;
  PrefixState evaluatePrefix(std::string_view text) const { return evaluatePrefix(text, 0); }
  PrefixState evaluatePrefix(std::string_view text, std::size_t from) const;

  // splitLeadingObject over a growing buffer: each call walks only the bytes
  // added since the previous one. `text` must extend the previous text.
  class Incremental {
   public:
    explicit Incremental(char startCharacter = '{') : start_(startCharacter) {}
    std::optional<Split> split(std::string_view text);
    // True once the text can no longer begin with an object.
    bool failed() const { return failed_; }

   private:
    char start_;
    bool started_ = false;
    bool failed_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    int depth_ = 0;
    std::size_t objectStart_ = 0;
    std::size_t pos_ = 0;
  };
};

}  // namespace orvane
