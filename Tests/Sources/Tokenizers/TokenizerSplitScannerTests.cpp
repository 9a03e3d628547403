// The hand-written byte-level split cuts text exactly where the regular
// expression does, on a multilingual corpus and on generated strings.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Platform/Text/Unicode.h"
#include "Sources/Tokenizers/Detail/PreTrainedTokenizerSplit.h"
#include "Sources/Tokenizers/PreTokenizer.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;

namespace {

// The two patterns differ only in the digit branch: one digit per piece here, up to three in
// llamaPattern.
const char* const qwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const char* const llamaPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The reference result: the pattern wrapped in a Split pre-tokenizer configuration with the
// "Isolated" behaviour and run as a regular expression.
std::vector<std::string> viaRegex(const char* pattern, const std::string& text) {
  platform::json::Value p = platform::json::Value::object({{"Regex", platform::json::Value(pattern)}});
  const Config config(platform::json::Value::object(
      {{"type", platform::json::Value("Split")}, {"pattern", p}, {"behavior", platform::json::Value("Isolated")}}));
  return SplitPreTokenizer(config).preTokenize(std::string_view(text), {});
}

// The scanner returns views into `text`; they are copied into strings so they compare directly
// with viaRegex.
std::vector<std::string> viaScanner(const char* pattern, const std::string& text) {
  auto scanner = detail::WordSplitScanner::recognise(pattern);
  EXPECT_TRUE(scanner);
  std::vector<std::string_view> pieces;
  scanner->split(text, pieces);
  return {pieces.begin(), pieces.end()};
}

}  // namespace

// Recognition is by exact expression. A lone digit rule is refused, and so is the qwen pattern
// with one small change.
TEST(WordSplitScanner, RecognisesOnlyTheKnownExpressions) {
  EXPECT_TRUE(detail::WordSplitScanner::recognise(qwenPattern));
  EXPECT_TRUE(detail::WordSplitScanner::recognise(llamaPattern));
  EXPECT_FALSE(detail::WordSplitScanner::recognise(R"(\p{N}{1,3})"));
  // Replacing the first four characters turns "(?i:" into "(?:", dropping only the
  // case-insensitive flag.
  EXPECT_FALSE(detail::WordSplitScanner::recognise(std::string(qwenPattern).replace(0, 4, "(?:").c_str()));
}

TEST(WordSplitScanner, EqualsTheRegularExpressionOnAMultilingualCorpus) {
  // Aimed at contraction edge cases (curly apostrophe, upper case, long s, unknown suffixes),
  // every kind of whitespace including NEL and vertical tab, digits from other scripts and
  // superscripts, and the tiny inputs "", " ", "\n" and "x".
  const std::vector<std::string> corpus = {
      "Hello, world! I'm here; you're there. They'LL see it's OK'd",
      "’s curly 'S 'Re 'x '' 'sup 'ſ",
      "  two spaces,\tone tab\n\nnew lines \r\n crlf   \n trailing   ",
      "数字12345 and 3.14159, 1,000,000 ٣٤٥ ⅷ ²³",
      "日本語のテキストと中文文本。한국어 텍스트",
      "العربية نص قصير، مع علامات.",
      "Emoji: 👍🏽 😀 👨‍👩‍👧 flags 🇯🇵",
      "Ünïcödé àccents e\u0301 — dashes – and “quotes” «guillemets»",
      "code: for (int i = 0; i < n; ++i) { x += y; }\n\treturn x;",
      "a\u00A0b\u2003c\u3000d\u0085e\u000Bf\u001Cg",
      "...!!!\n\n???  \n",
      "",
      " ",
      "\n",
      "x",
  };
  for (const char* pattern : {qwenPattern, llamaPattern})
    for (const auto& text : corpus) EXPECT_EQ(viaScanner(pattern, text), viaRegex(pattern, text)) << text;
}

TEST(WordSplitScanner, EqualsTheRegularExpressionOnGeneratedText) {
  // Pieces are mixed so random joins form contractions, digit runs and whitespace runs across
  // piece boundaries; " " is listed twice so spaces come up more often.
  const std::vector<std::string> alphabet = {"a", "Z", "é", "中", "ß", "ſ", "1", "٣", "²", " ", " ", "\t", "\n",
                                             "\r", "\u00A0", "\u2003", "'", "s", "t", "re", "LL", ".", ",", "!",
                                             "😀", "\u0301", "-", "\u000B", "\u0085"};
  // Seed 7 fixes the 400 texts of 0 to 40 pieces; ASSERT stops at the first mismatch so one
  // failing text is printed.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 40);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (std::size_t k = length(random); k > 0; --k) text += alphabet[pick(random)];
    for (const char* pattern : {qwenPattern, llamaPattern})
      ASSERT_EQ(viaScanner(pattern, text), viaRegex(pattern, text)) << text;
  }
}
