#pragma once
// Incremental JSON syntax checker over a growing text: each call resumes where
// the last stopped, so a held buffer costs time in proportion to the bytes
// added. Answers whether the text begins with one complete value, may still
// become one, can never be one, or nests deeper than 256 containers.

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane {

class JSONPrefixScanner {
 public:
  static constexpr std::size_t maxDepth = 256;

  struct Result {
    enum class Kind : std::uint8_t { complete, needMore, invalid, tooDeep };
    Kind kind = Kind::needMore;
    std::int64_t consumed = 0;  // UTF-8 bytes of the value (with leading white space) when complete
    friend bool operator==(const Result&, const Result&) = default;
  };

  // `text` must extend the text of the previous call.
  Result scan(std::string_view text);
  std::int64_t consumed() const { return consumed_; }
  void reset() { *this = JSONPrefixScanner(); }

 private:
  enum class Expectation : std::uint8_t {
    value, arrayValueOrEnd, keyOrEnd, key, colon, arraySeparator, objectSeparator, end
  };
  enum class Token : std::uint8_t { none, string, escape, unicode, literal, number };
  enum class NumberState : std::uint8_t { sign, zero, integer, point, fraction, exponent, exponentSign, exponentDigits };

  void completeValue();

  Expectation expectation_ = Expectation::value;
  std::vector<Expectation> parents_;
  Token token_ = Token::none;
  bool key_ = false;              // string / escape / unicode: an object key
  std::uint8_t remaining_ = 0;    // unicode: hex digits to come; literal: bytes to come
  const char* literal_ = nullptr;  // the rest of "true", "false" or "null"
  NumberState number_ = NumberState::sign;
  std::int64_t consumed_ = 0;
};

}  // namespace orvane
