// The JSON5 front end: a recursive-descent reader bounded to 512 levels that
// feeds the same builder as the strict reader.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/JSON/Detail/Builder.h"
#include "Platform/JSON/Parser.h"

namespace platform::json {
namespace {

// Codes and texts as RapidJSON's, for the same faults.
enum Code : std::uint32_t {
  kEmpty = 1,
  kRootNotSingular = 2,
  kValueInvalid = 3,
  kObjectMissName = 4,
  kObjectMissColon = 5,
  kObjectMissCommaOrCurly = 6,
  kArrayMissCommaOrSquare = 7,
  kEscapeHexInvalid = 8,
  kSurrogateInvalid = 9,
  kEscapeInvalid = 10,
  kMissQuote = 11,
  kInvalidEncoding = 12,
  kNumberMissFraction = 14,
  kNumberMissExponent = 15,
};

// object and array throw the nesting code with their own text, so it has no case here; any other
// value gives "Unknown error.".
const char* text(Code c) {
  switch (c) {
    case kEmpty: return "The document is empty.";
    case kRootNotSingular: return "The document root must not be followed by other values.";
    case kValueInvalid: return "Invalid value.";
    case kObjectMissName: return "Missing a name for object member.";
    case kObjectMissColon: return "Missing a colon after a name of object member.";
    case kObjectMissCommaOrCurly: return "Missing a comma or '}' after an object member.";
    case kArrayMissCommaOrSquare: return "Missing a comma or ']' after an array element.";
    case kEscapeHexInvalid: return "Incorrect hex digit after \\u escape in string.";
    case kSurrogateInvalid: return "The surrogate pair in string is invalid.";
    case kEscapeInvalid: return "Invalid escape character in string.";
    case kMissQuote: return "Missing a closing quotation mark in string.";
    case kInvalidEncoding: return "Invalid encoding in string.";
    case kNumberMissFraction: return "Missing fraction part in number.";
    case kNumberMissExponent: return "Missing exponent in number.";
  }
  return "Unknown error.";
}

// Encodes a code point in 1 to 4 bytes. Callers pass at most 0x10FFFF and never a lone surrogate;
// for example, 0xFF gives C3 BF.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the text once, moving pos_ forward. Scalars are pushed to the builder as they are read,
// and each container is closed with its element count. Every fault throws ParseError with a byte
// offset.
class Reader {
 public:
  Reader(std::string_view in, detail::Builder& b) : in_(in), b_(b) {}

  void document() {
    // A UTF-8 byte-order mark at the very start is skipped. The document counts as empty only if
    // nothing but white space and comments follows.
    if (in_.size() >= 3 && in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skip();
    if (pos_ >= in_.size()) fail(kEmpty);
    value();
    skip();
    if (pos_ < in_.size()) fail(kRootNotSingular);
  }

 private:
  [[noreturn]] void fail(Code c) { throw ParseError(c, text(c), pos_); }
  [[noreturn]] void fail(Code c, std::size_t at) { throw ParseError(c, text(c), at); }

  bool more() const { return pos_ < in_.size(); }
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool startsWith(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }

  // Length of a multi-byte white space or line terminator at pos_ (NBSP,
  // U+2028, U+2029, BOM, other Zs characters common in files), else 0.
  std::size_t unicodeSpace() const {
    static constexpr std::string_view spaces[] = {"\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF",
                                                  "\xE2\x80\xAF", "\xE3\x80\x80", "\xE2\x81\x9F"};
    for (std::string_view s : spaces) {
      if (startsWith(s)) return s.size();
    }
    // U+2000..U+200A share the bytes E2 80 and differ only in the third byte, 80 to 8A.
    if (startsWith("\xE2\x80") && pos_ + 2 < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_ + 2]);
      if (c >= 0x80 && c <= 0x8A) return 3;  // U+2000..U+200A
    }
    return 0;
  }

  // Comments count as white space. A line comment stops before its line break, which the next turn
  // of the loop consumes.
  void skip() {
    while (more()) {
      const char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '/') {
        while (more() && in_[pos_] != '\n' && in_[pos_] != '\r') ++pos_;
      } else if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '*') {
        const std::size_t end = in_.find("*/", pos_ + 2);
        // An unclosed block comment fails at its opening slash.
        if (end == std::string_view::npos) fail(kValueInvalid);
        pos_ = end + 2;
      } else if (std::size_t n = unicodeSpace()) {
        pos_ += n;
      } else {
        break;
      }
    }
  }

  void value() {
    const char c = peek();
    switch (c) {
      case '{': object(); return;
      case '[': array(); return;
      case '"':
      case '\'':
        // scratch_ is reused for every string. A key reaches the builder before its value is read,
        // so one buffer serves both.
        quoted(scratch_);
        b_.string(scratch_);
        return;
      default: break;
    }
    if (word("null")) return b_.null();
    if (word("true")) return b_.boolean(true);
    if (word("false")) return b_.boolean(false);
    number();
  }

  bool word(std::string_view w) {
    if (!startsWith(w)) return false;
    // A keyword must not run into an identifier character: nullx is not null, so it falls through
    // to number and fails there.
    const char next = pos_ + w.size() < in_.size() ? in_[pos_ + w.size()] : '\0';
    if (isIdentifierPart(next)) return false;
    pos_ += w.size();
    return true;
  }

  static bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

  void object() {
    const std::size_t at = pos_;
    if (!b_.startContainer()) throw ParseError(kNestingTooDeep, "Nesting deeper than 512 levels.", at);
    ++pos_;
    std::size_t count = 0;
    for (;;) {
      skip();
      // Tested before key, so {} and a trailing comma as in {a: 1,} both close.
      if (peek() == '}') {
        ++pos_;
        break;
      }
      key();
      skip();
      if (peek() != ':') fail(kObjectMissColon);
      ++pos_;
      skip();
      if (!more()) fail(kValueInvalid);
      value();
      // Each member pushes two nodes, its key string and its value; count is the number of pairs
      // passed to endObject.
      ++count;
      skip();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      fail(kObjectMissCommaOrCurly);
    }
    b_.endObject(count);
  }

  void array() {
    const std::size_t at = pos_;
    if (!b_.startContainer()) throw ParseError(kNestingTooDeep, "Nesting deeper than 512 levels.", at);
    ++pos_;
    std::size_t count = 0;
    for (;;) {
      skip();
      if (peek() == ']') {
        ++pos_;
        break;
      }
      // Input ending after [ or after a comma reports the array code, not kValueInvalid.
      if (!more()) fail(kArrayMissCommaOrSquare);
      value();
      ++count;
      skip();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      fail(kArrayMissCommaOrSquare);
    }
    b_.endArray(count);
  }

  void key() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      quoted(scratch_);
    } else if (isIdentifierStart(c) || c == '\\') {
      scratch_.clear();
      while (more()) {
        const char d = in_[pos_];
        if (d == '\\') {
          if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != 'u') fail(kEscapeInvalid);
          pos_ += 2;
          appendUtf8(scratch_, unicodeEscape());
        } else if (isIdentifierPart(d)) {
          // Bytes from 0x80 count as identifier characters; utf8Char checks the whole sequence and
          // copies it.
          if (static_cast<unsigned char>(d) >= 0x80) {
            utf8Char(scratch_);
            continue;
          }
          scratch_.push_back(d);
          ++pos_;
        } else {
          break;
        }
      }
    } else {
      fail(kObjectMissName);
    }
    b_.string(scratch_);
  }

  // Copies one well-formed UTF-8 sequence starting at pos_.
  void utf8Char(std::string& out) {
    const auto lead = static_cast<unsigned char>(in_[pos_]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Any other lead byte fails, including a stray continuation byte, C0, C1 and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) n = 2, cp = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3, cp = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4, cp = lead & 0x07;
    else fail(kInvalidEncoding);
    if (pos_ + n > in_.size()) fail(kInvalidEncoding);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(in_[pos_ + k]);
      if ((c & 0xC0) != 0x80) fail(kInvalidEncoding);
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, encoded surrogates and values above 0x10FFFF fail; for example, E0 80 80
    // decodes to 0, which is below 0x800.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      fail(kInvalidEncoding);
    }
    // The input bytes are copied as they are, not re-encoded.
    out.append(in_.data() + pos_, n);
    pos_ += n;
  }

  std::uint32_t hex4() {
    // Fewer than four characters left, or a non-hex digit, fails at the first digit.
    if (pos_ + 4 > in_.size()) fail(kEscapeHexInvalid);
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hexDigit(in_[pos_ + k]);
      if (d < 0) fail(kEscapeHexInvalid);
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  // After "\u": one code point, joining a surrogate pair.
  std::uint32_t unicodeEscape() {
    const std::size_t at = pos_;
    std::uint32_t cp = hex4();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!startsWith("\\u")) fail(kSurrogateInvalid, at);
      pos_ += 2;
      const std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail(kSurrogateInvalid, at);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate on its own fails.
      fail(kSurrogateInvalid, at);
    }
    return cp;
  }

  void quoted(std::string& out) {
    // The closing quote must match the opening one, so the other quote character may appear inside
    // unescaped.
    const char quote = in_[pos_];
    const std::size_t start = pos_;
    ++pos_;
    out.clear();
    for (;;) {
      if (!more()) fail(kMissQuote, start);
      const char c = in_[pos_];
      if (c == quote) {
        ++pos_;
        return;
      }
      // A raw line break ends nothing; it fails at the opening quote.
      if (c == '\n' || c == '\r') fail(kMissQuote, start);
      if (static_cast<unsigned char>(c) >= 0x80) {
        utf8Char(out);
        continue;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (!more()) fail(kMissQuote, start);
      const char e = in_[pos_];
      ++pos_;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '0':
          // \0 followed by a digit fails at the backslash (pos_ - 2), as do \1 to \9, so no octal
          // escape is read.
          if (more() && in_[pos_] >= '0' && in_[pos_] <= '9') fail(kEscapeInvalid, pos_ - 2);
          out.push_back('\0');
          break;
        case 'x': {
          if (pos_ + 2 > in_.size()) fail(kEscapeHexInvalid);
          const int hi = hexDigit(in_[pos_]), lo = hexDigit(in_[pos_ + 1]);
          if (hi < 0 || lo < 0) fail(kEscapeHexInvalid);
          // Gives one code point below 0x100, stored as UTF-8: \xe9 becomes C3 A9.
          appendUtf8(out, static_cast<std::uint32_t>(hi * 16 + lo));
          pos_ += 2;
          break;
        }
        case 'u': appendUtf8(out, unicodeEscape()); break;
        // Backslash, CR, LF is one line continuation, as is backslash with a lone CR or LF.
        case '\r':
          if (more() && in_[pos_] == '\n') ++pos_;
          break;  // escaped line break: no character
        case '\n': break;
        default:
          if (e >= '1' && e <= '9') fail(kEscapeInvalid, pos_ - 2);
          if (static_cast<unsigned char>(e) >= 0x80) {
            // Steps back to the lead byte so the sequence is read whole.
            --pos_;
            if (startsWith("\xE2\x80\xA8") || startsWith("\xE2\x80\xA9")) {
              pos_ += 3;  // escaped U+2028/U+2029 line terminator
            } else {
              utf8Char(out);
            }
          } else {
            out.push_back(e);  // any other escaped character stands for itself
          }
          break;
      }
    }
  }

  void number() {
    const std::size_t start = pos_;
    bool negative = false;
    // The sign is read once before every form, hex, Infinity and NaN included; the sign of NaN is
    // dropped.
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    if (word("Infinity")) {
      return b_.floating(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (word("NaN")) return b_.floating(std::numeric_limits<double>::quiet_NaN());
    if (peek() == '0' && pos_ + 1 < in_.size() && (in_[pos_ + 1] == 'x' || in_[pos_ + 1] == 'X')) {
      pos_ += 2;
      const std::size_t digits = pos_;
      // Hex digits add up exactly in 128 bits until the value passes UINT64_MAX, and as a double
      // throughout; the double is used only past that point. For example, -0x10 gives -16.
      unsigned __int128 v = 0;
      bool big = false;
      double d = 0;
      while (more() && hexDigit(in_[pos_]) >= 0) {
        const int h = hexDigit(in_[pos_]);
        d = d * 16 + h;
        if (!big) {
          v = v * 16 + static_cast<unsigned>(h);
          if (v > static_cast<unsigned __int128>(UINT64_MAX)) big = true;
        }
        ++pos_;
      }
      if (pos_ == digits) fail(kValueInvalid, start);
      // A hex number followed by an identifier character, as in 0x1g, fails at its start.
      if (isIdentifierPart(peek())) fail(kValueInvalid, start);
      return integerOrFloat(negative, big, static_cast<std::uint64_t>(v), d);
    }
    const std::size_t intStart = pos_;
    while (more() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    const std::size_t intDigits = pos_ - intStart;
    // Leading zeros are refused: 0 and 0.5 pass, 01 fails.
    if (intDigits > 1 && in_[intStart] == '0') fail(kValueInvalid, start);
    bool isFloat = false;
    if (peek() == '.') {
      isFloat = true;
      ++pos_;
      const std::size_t fracStart = pos_;
      while (more() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      // 5. and .5 both pass; a dot with no digit on either side fails.
      if (pos_ == fracStart && intDigits == 0) fail(intDigits == 0 ? kValueInvalid : kNumberMissFraction, start);
    } else if (intDigits == 0) {
      fail(kValueInvalid, start);
    }
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      const std::size_t expStart = pos_;
      while (more() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == expStart) fail(kNumberMissExponent);
    }
    // 12abc fails as a whole at its first character.
    if (isIdentifierPart(peek())) fail(kValueInvalid, start);
    // The literal leaves out the sign, which is applied after conversion.
    std::string literal(in_.substr(intStart, pos_ - intStart));
    if (isFloat) {
      const double d = std::strtod(literal.c_str(), nullptr);
      return b_.floating(negative ? -d : d);
    }
    // Stops at the first digit that takes the value past UINT64_MAX; only then is the strtod value
    // used.
    unsigned __int128 v = 0;
    bool big = false;
    for (char c : literal) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > static_cast<unsigned __int128>(UINT64_MAX)) {
        big = true;
        break;
      }
    }
    integerOrFloat(negative, big, static_cast<std::uint64_t>(v), std::strtod(literal.c_str(), nullptr));
  }

  // For example, -9223372036854775808 becomes INT64_MIN and -9223372036854775809 becomes a double.
  // Positive values above INT64_MAX go through unsignedInteger, which stores them as doubles.
  void integerOrFloat(bool negative, bool big, std::uint64_t v, double asDouble) {
    if (big) return b_.floating(negative ? -asDouble : asDouble);
    if (!negative) return b_.unsignedInteger(v);
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return b_.integer(-static_cast<std::int64_t>(v));
    if (v == static_cast<std::uint64_t>(INT64_MAX) + 1) return b_.integer(INT64_MIN);
    b_.floating(-static_cast<double>(v));
  }

  std::string_view in_;
  detail::Builder& b_;
  std::size_t pos_ = 0;
  std::string scratch_;
};

}  // namespace

Value parseJSON5(std::string_view text) {
  detail::Builder builder(text.size());
  Reader reader(text, builder);
  // document throws ParseError at the first fault, so finish runs only on a complete document.
  reader.document();
  return builder.finish();
}

}  // namespace platform::json
