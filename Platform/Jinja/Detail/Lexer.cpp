/*
 * Turns template source into a flat token list: merged text runs, and for each `{{ }}` or `{% %}`
 * tag a begin token, the name, number, string and operator tokens inside it, and an end token,
 * closed by one End token. The source is first copied with line endings made "\n"; run() then
 * finds each tag opener, trims the text before it per the "-"/"+" sign and lstrip_blocks, and
 * hands the tag to lexComment, tryRaw or lexTag. pos_ and line_ are a shared cursor: each helper
 * must leave pos_ just past what it consumed and add the newlines it skipped to line_, since
 * errors and tokens take their line from it.
 */
#include "Platform/Jinja/Detail/Lexer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/Jinja/Detail/Text.h"
#include "Platform/Jinja/Error.h"
#include "Platform/Jinja/Template.h"

namespace platform::jinja::detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Used for "-" trimming: every trailing whitespace character goes, newlines included, so "a \n\t"
// becomes "a".
std::string_view rstripAll(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Line endings become "\n"; one trailing newline goes unless kept.
std::string normalizeNewlines(std::string_view source, bool keepTrailingNewline) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    // A lone "\r" and a "\r\n" pair both become one "\n"; "a\r\nb\rc" gives "a\nb\nc". Because
    // this runs before lexing, line counting and trim_blocks only ever see "\n".
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  // Only one newline is dropped: "x\n\n" becomes "x\n".
  if (!keepTrailingNewline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view source, const CompileOptions& options)
      : src_(normalizeNewlines(source, options.keepTrailingNewline)), options_(options) {}

  std::vector<Token> run() {
    // Whether the text before the next tag starts at a line start (source start, or the previous
    // tag's consumed input ended in "\n"); lstrip_blocks needs this when that text holds no
    // newline of its own.
    bool lineStarting = true;
    while (pos_ < src_.size()) {
      std::size_t start = findTagStart(pos_);
      if (start == std::string::npos) {
        emitText(std::string_view(src_).substr(pos_));
        pos_ = src_.size();
        break;
      }
      char kind = src_[start + 1];
      char sign = start + 2 < src_.size() ? src_[start + 2] : '\0';
      // Only a '-' or '+' right after the opener is a sign; any other character is tag content.
      if (sign != '-' && sign != '+') sign = '\0';
      std::string_view text = std::string_view(src_).substr(pos_, start - pos_);
      if (sign == '-') {
        // "{{-", "{%-" and "{#-" strip all whitespace before the tag, back across any number of
        // lines.
        text = rstripAll(text);
      } else if (sign != '+' && options_.lstripBlocks && kind != '{') {
        std::size_t lineStart = text.rfind('\n');
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        // With no newline in the text, the tag shares a line with the previous tag, so "x{% a %}
        // {% b %}" keeps its two spaces unless that earlier tag ended the line.
        if (lineStart > 0 || lineStarting) {
          bool blank = true;
          for (std::size_t i = lineStart; i < text.size(); ++i)
            if (text[i] != ' ' && text[i] != '\t') blank = false;
          if (blank) text = text.substr(0, lineStart);
        }
      }
      emitText(text);
      // Lines are counted after emitText so the text token carries the line where the text begins.
      countLines(pos_, start);
      pos_ = start + 2 + (sign ? 1 : 0);
      if (kind == '#') {
        lexComment();
      } else if (kind == '%' && tryRaw(start)) {
        // raw block emitted as text
      } else {
        lexTag(kind == '{' ? TokenType::VariableBegin : TokenType::BlockBegin);
      }
      // Decided from what the tag consumed, including any newline eaten by trim_blocks or a "-"
      // close.
      lineStarting = pos_ > 0 && src_[pos_ - 1] == '\n';
    }
    // The End token is always appended, even for an empty source.
    tokens_.push_back(Token{TokenType::End, line_, {}});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(const std::string& message) { throw TemplateSyntaxError(message, line_); }

  std::size_t findTagStart(std::size_t from) const {
    // A '{' not followed by '{', '%' or '#', including a '{' at the very end, is plain text and
    // the search moves on.
    for (std::size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size()) {
        char c = src_[i + 1];
        if (c == '{' || c == '%' || c == '#') return i;
      }
    }
    return std::string::npos;
  }

  void countLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (src_[i] == '\n') ++line_;
  }

  void emitText(std::string_view text) {
    if (text.empty()) return;
    // Text pieces split only by a comment or raw block merge into one token, so the parser never
    // sees two Text tokens in a row.
    if (!tokens_.empty() && tokens_.back().type == TokenType::Text) {
      tokens_.back().text.append(text);
      return;
    }
    tokens_.push_back(Token{TokenType::Text, line_, std::string(text)});
  }

  // After a block end: "-" eats all following white space, "+" none,
  // otherwise trim_blocks eats one newline.
  void afterBlockEnd(char sign) {
    if (sign == '-') {
      std::size_t p = pos_;
      while (p < src_.size() && isSpace(src_[p])) ++p;
      countLines(pos_, p);
      pos_ = p;
    } else if (sign != '+' && options_.trimBlocks && pos_ < src_.size() && src_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }

  void lexComment() {
    // Comments do not nest and any tags inside are ignored; the first "#}" closes.
    std::size_t end = src_.find("#}", pos_);
    if (end == std::string::npos) fail("Missing end of comment tag");
    // end > pos_ stops the opener's own sign, as in "{#-#}", from also counting as the closing
    // sign.
    char sign = end > pos_ && (src_[end - 1] == '-' || src_[end - 1] == '+') ? src_[end - 1] : '\0';
    countLines(pos_, end);
    pos_ = end + 2;
    // A comment's close trims like a block tag's, so trim_blocks applies to it.
    afterBlockEnd(sign);
  }

  // Matches "{%[-+] raw [-+]%}" at start; emits the raw text up to endraw.
  bool tryRaw(std::size_t start) {
    std::size_t p = pos_;
    while (p < src_.size() && isSpace(src_[p])) ++p;
    // "raw" must be a whole word; on any mismatch false is returned with pos_ untouched, so lexTag
    // lexes the tag normally.
    if (src_.compare(p, 3, "raw") != 0 || (p + 3 < src_.size() && isNameChar(src_[p + 3]))) return false;
    p += 3;
    while (p < src_.size() && isSpace(src_[p])) ++p;
    char openSign = '\0';
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) openSign = src_[p++];
    if (src_.compare(p, 2, "%}") != 0) return false;
    (void)start;
    countLines(pos_, p + 2);
    pos_ = p + 2;
    // Only a "-" close trims after the opening raw tag; trim_blocks is not applied there.
    if (openSign == '-') afterBlockEnd('-');
    // Look for {%[-+] endraw [-+]%}.
    for (std::size_t i = src_.find("{%", pos_); i != std::string::npos; i = src_.find("{%", i + 1)) {
      std::size_t q = i + 2;
      char beginSign = '\0';
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) beginSign = src_[q++];
      while (q < src_.size() && isSpace(src_[q])) ++q;
      if (src_.compare(q, 6, "endraw") != 0) continue;
      q += 6;
      while (q < src_.size() && isSpace(src_[q])) ++q;
      char endSign = '\0';
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) endSign = src_[q++];
      if (src_.compare(q, 2, "%}") != 0) continue;
      std::string_view text = std::string_view(src_).substr(pos_, i - pos_);
      // Mirrors run()'s trimming, but lstrip here needs a newline inside the raw text, so
      // whitespace on the opening tag's line is kept.
      if (beginSign == '-') {
        text = rstripAll(text);
      } else if (beginSign != '+' && options_.lstripBlocks) {
        std::size_t lineStart = text.rfind('\n');
        if (lineStart != std::string_view::npos) {
          bool blank = true;
          for (std::size_t k = lineStart + 1; k < text.size(); ++k)
            if (text[k] != ' ' && text[k] != '\t') blank = false;
          if (blank) text = text.substr(0, lineStart + 1);
        }
      }
      emitText(text);
      // Counts the newlines of the raw text and of the endraw tag together.
      countLines(pos_, q + 2);
      pos_ = q + 2;
      afterBlockEnd(endSign);
      return true;
    }
    fail("Missing end of raw directive");
  }

  void lexTag(TokenType begin) {
    bool isBlock = begin == TokenType::BlockBegin;
    tokens_.push_back(Token{begin, line_, {}});
    // Open bracket count, so a closer inside brackets is an operator: in "{{ {'a': 1}}}" the first
    // '}' closes the dict and the remaining "}}" ends the tag.
    int depth = 0;
    for (;;) {
      while (pos_ < src_.size() && isSpace(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) fail(isBlock ? "unexpected end of template, expected end of block tag '%}'"
                                            : "unexpected end of template, expected end of print statement '}}'");
      char c = src_[pos_];
      if (depth == 0) {
        const char* close = isBlock ? "%}" : "}}";
        char sign = '\0';
        std::size_t at = pos_;
        // A "+" sign is recognised only before "%}"; in a variable tag "+}}" lexes '+' as an
        // operator.
        if ((c == '-' || (isBlock && c == '+')) && src_.compare(pos_ + 1, 2, close) == 0) {
          sign = c;
          at = pos_ + 1;
        }
        if (src_.compare(at, 2, close) == 0) {
          tokens_.push_back(Token{isBlock ? TokenType::BlockEnd : TokenType::VariableEnd, line_, {}});
          pos_ = at + 2;
          // Variable tags get trimming only from an explicit "-", never from trim_blocks.
          if (isBlock)
            afterBlockEnd(sign);
          else if (sign == '-')
            afterBlockEnd('-');
          return;
        }
      }
      if (isNameStart(c)) {
        std::size_t s = pos_;
        while (pos_ < src_.size() && isNameChar(src_[pos_])) ++pos_;
        // Keywords such as "if" or "and" come out as plain Name tokens.
        tokens_.push_back(Token{TokenType::Name, line_, src_.substr(s, pos_ - s)});
      } else if (isDigit(c)) {
        lexNumber();
      } else if (c == '\'' || c == '"') {
        lexString(c);
      } else {
        lexOperator(depth);
      }
    }
  }

  void lexNumber() {
    std::size_t s = pos_;
    std::string digits;
    auto takeDigits = [&]() {
      bool any = false;
      // An underscore counts only between digits: "1_000" reads as 1000, while in "1__0" the
      // number stops at the first underscore.
      while (pos_ < src_.size() && (isDigit(src_[pos_]) || (src_[pos_] == '_' && any && pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1])))) {
        if (src_[pos_] != '_') digits.push_back(src_[pos_]);
        any = true;
        ++pos_;
      }
      return any;
    };
    takeDigits();
    bool isFloat = false;
    // A '.' needs a digit after it to start a fraction, so "1.x" lexes as Integer 1 followed by
    // "." for attribute access.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && isDigit(src_[pos_ + 1])) {
      isFloat = true;
      digits.push_back('.');
      ++pos_;
      takeDigits();
    }
    // The exponent is taken only when digits follow; in "1e" the 'e' is left to be lexed as a
    // name.
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      std::size_t q = pos_ + 1;
      if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
      if (q < src_.size() && isDigit(src_[q])) {
        isFloat = true;
        digits.append(src_, pos_, q - pos_);
        pos_ = q;
        takeDigits();
      }
    }
    // text keeps the literal as written, underscores included, while digits holds the form handed
    // to the conversion.
    Token t{isFloat ? TokenType::Float : TokenType::Integer, line_, src_.substr(s, pos_ - s)};
    errno = 0;
    if (isFloat) {
      t.number = std::strtod(digits.c_str(), nullptr);
    } else {
      t.integer = std::strtoll(digits.c_str(), nullptr, 10);
      // No literal is negative here since '-' is an operator, so only values above the int64
      // maximum fail.
      if (errno == ERANGE) fail("integer literal too large: " + t.text);
    }
    tokens_.push_back(std::move(t));
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string literal with Python's escapes.
  void lexString(char quote) {
    // An unterminated string reports, and a finished one is tagged with, the line where the quote
    // opened.
    int startLine = line_;
    ++pos_;
    std::string value;
    for (;;) {
      if (pos_ >= src_.size()) {
        line_ = startLine;
        fail("unexpected end of template: unterminated string");
      }
      char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      // A backslash as the last source character is dropped and the next pass fails as
      // unterminated.
      if (pos_ >= src_.size()) continue;
      char e = src_[pos_++];
      switch (e) {
        case 'n': value.push_back('\n'); break;
        case 't': value.push_back('\t'); break;
        case 'r': value.push_back('\r'); break;
        case '\\': value.push_back('\\'); break;
        case '\'': value.push_back('\''); break;
        case '"': value.push_back('"'); break;
        case 'a': value.push_back('\a'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'v': value.push_back('\v'); break;
        case '\n': ++line_; break;  // line continuation
        case 'x':
        case 'u':
        case 'U': {
          int width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (int i = 0; i < width; ++i) {
            int h = pos_ < src_.size() ? hexValue(src_[pos_]) : -1;
            if (h < 0) fail(std::string("truncated \\") + e + " escape in string literal");
            cp = cp * 16 + static_cast<char32_t>(h);
            ++pos_;
          }
          // Surrogate halves and values past U+10FFFF cannot be encoded and are rejected.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid escape in string literal");
          appendUtf8(value, cp);
          break;
        }
        default:
          // Up to three octal digits: "\101" gives 65, 'A'; the value is appended as a UTF-8 code
          // point.
          if (e >= '0' && e <= '7') {
            char32_t cp = static_cast<char32_t>(e - '0');
            for (int i = 0; i < 2 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7'; ++i)
              cp = cp * 8 + static_cast<char32_t>(src_[pos_++] - '0');
            appendUtf8(value, cp);
          } else {
            // An unknown escape such as "\d" keeps both the backslash and the character, as Python
            // does.
            value.push_back('\\');
            value.push_back(e);
          }
      }
    }
    tokens_.push_back(Token{TokenType::String, startLine, std::move(value)});
  }

  void lexOperator(int& depth) {
    // Two-character operators are tried first so "**" is not lexed as two '*'.
    static constexpr const char* twoChar[] = {"//", "**", "==", "!=", "<=", ">="};
    for (const char* op : twoChar) {
      if (src_.compare(pos_, 2, op) == 0) {
        tokens_.push_back(Token{TokenType::Operator, line_, op});
        pos_ += 2;
        return;
      }
    }
    char c = src_[pos_];
    // The '\0' test is needed because strchr also matches the string's terminator; the error shows
    // the whole UTF-8 sequence of the bad character.
    if (std::strchr("+-*/%~()[]{},.:|=<>;", c) == nullptr || c == '\0') {
      std::string shown;
      std::size_t p = pos_;
      decodeUtf8(src_, p);
      shown = src_.substr(pos_, p - pos_);
      fail("unexpected char '" + shown + "'");
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      // A closer with no matching opener in this tag is a syntax error rather than a tag end.
      if (depth == 0) fail(std::string("unexpected '") + c + "'");
      --depth;
    }
    tokens_.push_back(Token{TokenType::Operator, line_, std::string(1, c)});
    ++pos_;
  }

  std::string src_;
  // Held by reference, so the caller's options must outlive the Lexer; tokenize uses it only
  // within the call.
  const CompileOptions& options_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const CompileOptions& options) {
  return Lexer(source, options).run();
}

}  // namespace platform::jinja::detail
