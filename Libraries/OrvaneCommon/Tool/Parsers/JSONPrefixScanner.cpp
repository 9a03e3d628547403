/*
 * Validates JSON incrementally, one byte at a time. scan resumes at consumed_, with the token,
 * expectation, nesting stack and number or literal progress kept in members. Each call must
 * therefore pass text that begins with the bytes already consumed. A scan ends with complete and
 * the byte count when one top-level value closes. It returns invalid at the first bad byte and
 * tooDeep past maxDepth nesting. needMore, with a count of 0, means the text ran out first.
 */
#include "Libraries/OrvaneCommon/Tool/Parsers/JSONPrefixScanner.h"

namespace orvane {

namespace {
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// After a value, the expectation becomes the enclosing container's separator, or end at top level.
void JSONPrefixScanner::completeValue() {
  token_ = Token::none;
  expectation_ = parents_.empty() ? Expectation::end : parents_.back();
}

JSONPrefixScanner::Result JSONPrefixScanner::scan(std::string_view text) {
  using K = Result::Kind;
  const auto size = static_cast<std::int64_t>(text.size());
  while (consumed_ < size) {
    const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>(consumed_)]);
    bool accept = true;
    switch (token_) {
      case Token::string:
        // A closing quote ends either a key, which then expects a colon, or a string value.
        if (c == '"') {
          token_ = Token::none;
          if (key_) expectation_ = Expectation::colon;
          else completeValue();
        } else if (c == '\\') {
          token_ = Token::escape;
        } else if (c < 0x20) {
          return {K::invalid, 0};
        }
        break;
      case Token::escape:
        if (c == 'u') {
          token_ = Token::unicode;
          remaining_ = 4;
        } else if (c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
          token_ = Token::string;
        } else {
          return {K::invalid, 0};
        }
        break;
      case Token::unicode:
        if (!isHex(c)) return {K::invalid, 0};
        if (--remaining_ == 0) token_ = Token::string;
        break;
      case Token::literal:
        // literal_ points at the rest of true, false or null after the first letter, and each byte
        // must match it in turn.
        if (c != static_cast<unsigned char>(*literal_)) return {K::invalid, 0};
        ++literal_;
        if (--remaining_ == 0) completeValue();
        break;
      // A number has no terminator, so it ends only when a byte cannot extend it. In "12,", '1'
      // and '2' stay in integer, and ',' fails, so the number completes and ',' is read again as a
      // separator.
      case Token::number: {
        bool ok = true;
        NumberState next = number_;
        switch (number_) {
          case NumberState::sign:
            if (c == '0') next = NumberState::zero;
            else if (isDigit(c)) next = NumberState::integer;
            else ok = false;
            break;
          case NumberState::zero:
            if (c == '.') next = NumberState::point;
            else if (c == 'e' || c == 'E') next = NumberState::exponent;
            else ok = false;
            break;
          case NumberState::integer:
            if (isDigit(c)) next = NumberState::integer;
            else if (c == '.') next = NumberState::point;
            else if (c == 'e' || c == 'E') next = NumberState::exponent;
            else ok = false;
            break;
          case NumberState::point:
            if (isDigit(c)) next = NumberState::fraction;
            else ok = false;
            break;
          case NumberState::fraction:
            if (isDigit(c)) next = NumberState::fraction;
            else if (c == 'e' || c == 'E') next = NumberState::exponent;
            else ok = false;
            break;
          case NumberState::exponent:
            if (c == '+' || c == '-') next = NumberState::exponentSign;
            else if (isDigit(c)) next = NumberState::exponentDigits;
            else ok = false;
            break;
          case NumberState::exponentSign:
          case NumberState::exponentDigits:
            if (isDigit(c)) next = NumberState::exponentDigits;
            else ok = false;
            break;
        }
        if (ok) {
          number_ = next;
          break;
        }
        // sign, point, exponent and exponentSign cannot end a number, so "1.," is invalid. A
        // top-level "42" with nothing after it stays needMore.
        const bool mayEnd = number_ == NumberState::zero || number_ == NumberState::integer ||
                            number_ == NumberState::fraction || number_ == NumberState::exponentDigits;
        if (!mayEnd) return {K::invalid, 0};
        completeValue();
        // consumed_ is not advanced, so the byte that ended the number is handled between tokens.
        continue;  // the same byte again, between tokens
      }
      case Token::none:
        // Once the value is complete, nothing after it is read, and the count excludes trailing
        // bytes.
        if (expectation_ == Expectation::end) return {K::complete, consumed_};
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        switch (expectation_) {
          case Expectation::arrayValueOrEnd:
            // ']' straight after '[' closes an empty array. After a comma the expectation is
            // value, so "[1,]" is invalid.
            if (c == ']') {
              parents_.pop_back();
              expectation_ = parents_.empty() ? Expectation::end : parents_.back();
              break;
            }
            [[fallthrough]];
          case Expectation::value:
            if (c == '"') {
              token_ = Token::string;
              key_ = false;
            } else if (c == '-') {
              token_ = Token::number, number_ = NumberState::sign;
            } else if (c == '0') {
              token_ = Token::number, number_ = NumberState::zero;
            } else if (isDigit(c)) {
              token_ = Token::number, number_ = NumberState::integer;
            } else if (c == '{' || c == '[') {
              if (parents_.size() >= maxDepth) return {K::tooDeep, 0};
              // parents_ holds, for each open container, the separator expected after each of its
              // children; completeValue reads it back.
              parents_.push_back(c == '{' ? Expectation::objectSeparator : Expectation::arraySeparator);
              expectation_ = c == '{' ? Expectation::keyOrEnd : Expectation::arrayValueOrEnd;
            } else if (c == 't') {
              token_ = Token::literal, literal_ = "rue", remaining_ = 3;
            } else if (c == 'f') {
              token_ = Token::literal, literal_ = "alse", remaining_ = 4;
            } else if (c == 'n') {
              token_ = Token::literal, literal_ = "ull", remaining_ = 3;
            } else {
              return {K::invalid, 0};
            }
            break;
          case Expectation::keyOrEnd:
            // '}' straight after '{' closes an empty object. After a comma only a key is allowed,
            // so a trailing comma is invalid.
            if (c == '}') {
              parents_.pop_back();
              expectation_ = parents_.empty() ? Expectation::end : parents_.back();
              break;
            }
            [[fallthrough]];
          case Expectation::key:
            if (c != '"') return {K::invalid, 0};
            token_ = Token::string;
            key_ = true;
            break;
          case Expectation::colon:
            if (c != ':') return {K::invalid, 0};
            expectation_ = Expectation::value;
            break;
          case Expectation::arraySeparator:
          case Expectation::objectSeparator: {
            const bool array = expectation_ == Expectation::arraySeparator;
            if (c == ',') {
              expectation_ = array ? Expectation::value : Expectation::key;
            } else if (c == (array ? ']' : '}')) {
              parents_.pop_back();
              expectation_ = parents_.empty() ? Expectation::end : parents_.back();
            } else {
              return {K::invalid, 0};
            }
            break;
          }
          case Expectation::end:
            break;
        }
        break;
    }
    if (accept) {
      ++consumed_;
      // This check lets the byte that closes the top-level value report completion at once: "{}"
      // gives complete with 2, and "true" gives 4.
      if (expectation_ == Expectation::end && token_ == Token::none) return {K::complete, consumed_};
    }
  }
  // The stored state is kept, so the next call continues from consumed_.
  return {K::needMore, 0};
}

}  // namespace orvane
