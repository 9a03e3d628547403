/*
 * A hand-written scanner that splits text as one family of pre-tokenizer expressions does. The
 * family is recognised by exact prefix and suffix and varies only in how many digits a number
 * piece takes. split first decodes the text into scalars with byte offsets and a class, then walks
 * them greedily, taking at each position the first alternative of the expression that applies. The
 * pieces are views into the input and stay valid only as long as it does.
 */
#include "Sources/Tokenizers/Detail/PreTrainedTokenizerSplit.h"

#include <array>
#include <cstdint>

#include "Platform/Text/Unicode.h"

namespace tokenizers::detail {

namespace {

enum Class : std::uint8_t { letter, number, space, lineBreak, other };

const std::array<std::uint8_t, 128>& asciiClasses() {
  static const std::array<std::uint8_t, 128> table = [] {
    std::array<std::uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
      // \r and \n are tested before the \t..\r range, so they are lineBreak, not space.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        t[c] = letter;
      else if (c >= '0' && c <= '9')
        t[c] = number;
      else if (c == '\r' || c == '\n')
        t[c] = lineBreak;
      else if (c == ' ' || (c >= '\t' && c <= '\r'))
        t[c] = space;
      else
        t[c] = other;
    }
    return t;
  }();
  return table;
}

Class classOf(char32_t c) {
  // Beyond ASCII, White_Space is tested before letter and number.
  if (c < 0x80) return static_cast<Class>(asciiClasses()[c]);
  if (platform::isWhiteSpace(c)) return space;
  if (platform::isLetter(c)) return letter;
  if (platform::isNumber(c)) return number;
  return other;
}

// Lower case for the contraction letters; U+017F (long s) folds to s.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x17F) return 's';
  return c;
}

struct Scalar {
  std::uint32_t offset;
  char32_t value;
  Class cls;
};

constexpr std::string_view contractions = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|)";
constexpr std::string_view rest = R"(| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

}  // namespace

std::optional<WordSplitScanner> WordSplitScanner::recognise(std::string_view pattern) {
  // Only the exact surrounding text qualifies, and the middle must be \p{N} (1 digit) or
  // \p{N}{1,3} (3 digits).
  if (!pattern.starts_with(contractions) || !pattern.ends_with(rest)) return std::nullopt;
  const std::string_view digits = pattern.substr(contractions.size(), pattern.size() - contractions.size() - rest.size());
  if (digits == R"(\p{N})") return WordSplitScanner(1);
  if (digits == R"(\p{N}{1,3})") return WordSplitScanner(3);
  return std::nullopt;
}

void WordSplitScanner::split(std::string_view text, std::vector<std::string_view>& pieces) const {
  pieces.clear();
  // The thread_local scratch buffer keeps its capacity between calls and is never shared across
  // threads.
  thread_local std::vector<Scalar> scalars;
  scalars.clear();
  const auto& ascii = asciiClasses();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      scalars.push_back({static_cast<std::uint32_t>(pos), b, static_cast<Class>(ascii[b])});
      ++pos;
    } else {
      const auto at = static_cast<std::uint32_t>(pos);
      const char32_t c = platform::nextScalar(text, pos);
      scalars.push_back({at, c, classOf(c)});
    }
  }
  const std::size_t n = scalars.size();
  // offset(n) is the text length, so a piece ending at the last scalar gets the right size.
  auto offset = [&](std::size_t i) { return i < n ? scalars[i].offset : static_cast<std::uint32_t>(text.size()); };
  auto runOf = [&](std::size_t j, Class cls) {
    while (j < n && scalars[j].cls == cls) ++j;
    return j;
  };

  for (std::size_t i = 0; i < n;) {
    const Class c = scalars[i].cls;
    std::size_t end = i + 1;
    // The contraction alternative comes first, matched case-insensitively through fold: "'LL"
    // takes three scalars, "'S" two.
    if (scalars[i].value == '\'' && i + 1 < n && [&] {
          const char32_t a = fold(scalars[i + 1].value);
          if (a == 's' || a == 't' || a == 'm' || a == 'd') return end = i + 2, true;
          if (i + 2 < n) {
            const char32_t b = fold(scalars[i + 2].value);
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return end = i + 3, true;
          }
          return false;
        }()) {
    } else if (c == letter) {
      // A letter starts a plain letter run.
      end = runOf(i + 1, letter);
    } else if (c != lineBreak && c != number && i + 1 < n && scalars[i + 1].cls == letter) {
      // Mirrors [^\r\n\p{L}\p{N}]?\p{L}+: one non-letter, non-number, non-break scalar, such as a
      // space, joins the letters after it, so " hello" is one piece.
      end = runOf(i + 2, letter);
    } else if (c == number) {
      end = i + 1;
      while (end < n && end - i < static_cast<std::size_t>(maxDigits_) && scalars[end].cls == number) ++end;
    } else if (c == other || (scalars[i].value == ' ' && i + 1 < n && scalars[i + 1].cls == other)) {
      // A punctuation run, optionally after one space, takes trailing line breaks with it: " !!\n"
      // is one piece.
      end = runOf(c == other ? i : i + 1, other);
      end = runOf(end, lineBreak);
    } else {  // white space
      std::size_t j = i;
      std::size_t lastBreak = n;
      while (j < n && (scalars[j].cls == space || scalars[j].cls == lineBreak)) {
        if (scalars[j].cls == lineBreak) lastBreak = j;
        ++j;
      }
      // With a line break, the piece ends after the last break. Otherwise a longer run leaves its
      // last space to prefix the next word: in "a   b", after "a", the pieces are "  " then " b".
      if (lastBreak < n)
        end = lastBreak + 1;
      else if (j == n || j - i == 1)
        end = j;
      else
        end = j - 1;
    }
    // Pieces are byte ranges between scalar offsets, so together they cover the text with no gaps.
    pieces.push_back(text.substr(offset(i), offset(end) - offset(i)));
    i = end;
  }
}

}  // namespace tokenizers::detail
