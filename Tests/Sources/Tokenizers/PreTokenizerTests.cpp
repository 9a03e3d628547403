/*
 * Builds pre-tokenizers from inline JSON and checks the pieces they split text into, first with
 * small tables and then with the split expressions of real model files. The real-file tests need
 * the downloaded tokenizer.json files and skip or fail through REQUIRE_REAL_TOKENIZER when they
 * are absent. Full pre-tokenizers end with a ByteLevel stage, so their pieces are decoded back to
 * plain text before comparison. The bare Split entry is compared directly.
 */
#include "Sources/Tokenizers/PreTokenizer.h"

#include "Sources/Tokenizers/Decoder.h"
#include "Sources/Tokenizers/Detail/PatternDialect.h"
#include "Sources/Tokenizers/TokenizerError.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;
using pipeline_test::json;
using Pieces = std::vector<std::string>;

namespace {
Pieces run(std::string_view config, std::string_view text, bool first = false) {
  auto p = PreTokenizerFactory::fromConfig(json(config));
  if (!p) throw std::runtime_error("no pre-tokenizer");
  // first becomes PreTokenizerOptions. Only the Metaspace "first" scheme rows show it changing the
  // result: the mark is added to the first word only when it is true.
  return p->preTokenize(text, PreTokenizerOptions{first});
}
std::string errorOf(std::string_view config) {
  try {
    PreTokenizerFactory::fromConfig(json(config));
  } catch (const TokenizerConfigurationError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(PreTokenizer, FactoryAnswersNoneOrConfigurationErrors) {
  EXPECT_EQ(PreTokenizerFactory::fromConfig(Config()), nullptr);
  // A configuration without "type" gives null instead of an error.
  EXPECT_EQ(PreTokenizerFactory::fromConfig(json(R"({"add_prefix_space": true})")), nullptr);
  EXPECT_EQ(errorOf(R"({"type": "bytelevel"})"), "Unsupported PreTokenizer type: bytelevel");
  // "pretokenizers" given as an object instead of an array counts as having none.
  EXPECT_EQ(errorOf(R"({"type": "Sequence", "pretokenizers": {}})"), "No pretokenizers in Sequence");
}

TEST(PreTokenizer, Cases) {
  struct Case {
    const char* config;
    std::string in;
    Pieces out;
    bool first = false;
  } cases[] = {
      {R"({"type": "Whitespace"})", "  hello   world ", {"hello", "world"}},
      {R"({"type": "WhitespaceSplit"})", "a\tb\nc", {"a", "b", "c"}},
      {R"({"type": "WhitespaceSplit"})", "Hello, world!\u0085x", {"Hello,", "world!", "x"}},
      {R"({"type": "Whitespace"})", "Hello, world!! \u00e9_1", {"Hello", ",", "world", "!!", "\u00e9_1"}},
      {R"({"type": "Punctuation"})", "Hi!!", {"Hi", "!", "!"}},
      {R"({"type": "BertPreTokenizer"})", "Hello, world!", {"Hello", ",", "world", "!"}},
      {R"({"type": "Punctuation"})", "Hello, world!", {"Hello", ",", " world", "!"}},
      {R"({"type": "Digits"})", "abc123d4", {"abc", "123", "d", "4"}},
      {R"({"type": "Digits", "individual_digits": true})", "abc123d4", {"abc", "1", "2", "3", "d", "4"}},
      {R"({"type": "ByteLevel"})", "Hello world", {"Hello", "Ġworld"}},
      {R"({"type": "ByteLevel", "add_prefix_space": true})", "Hello world", {"ĠHello", "Ġworld"}},
      // One space in front of the section, not of every piece.
      {R"({"type": "ByteLevel", "add_prefix_space": true})", "a,b", {"Ġa", ",", "b"}},
      {R"({"type": "ByteLevel", "add_prefix_space": true})", " a", {"Ġa"}},
      {R"({"type": "ByteLevel", "use_regex": false})", "", {""}},
      {R"({"type": "ByteLevel", "use_regex": false, "add_prefix_space": true})", "", {"Ġ"}},
      {R"({"type": "ByteLevel"})", "", {}},
      {R"({"type": "ByteLevel", "use_regex": false})", "é\n", {"Ã©Ċ"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"})", "Hello world", {"▁Hello", "▁world"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"})", "Hello world", {"Hello", "▁world"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"})", "Hello world", {"▁Hello", "▁world"}, true},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"})", "▁Hi", {"▁Hi"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"})", "", {"▁"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never"})", "", {}},
      {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": false})", "a b", {"a", "▁b"}},
      {R"({"type": "Metaspace", "replacement": "▁"})", "a  b", {"▁a", "▁", "▁b"}},
      // The mark is searched literally.
      {R"({"type": "Metaspace", "replacement": ".", "prepend_scheme": "never"})", "a b", {"a", ".b"}},
      {R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "Isolated"})", "a-b--c", {"a", "-", "b", "-", "-", "c"}},
      // Inverted: the matches are the content and the text between them the delimiters.
      {R"({"type": "Split", "pattern": {"Regex": "\\w+"}, "behavior": "Removed", "invert": true})", "a, b!", {"a", "b"}},
      {R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "Removed", "invert": true})", "a-b--c", {"-", "--"}},
      {R"({"type": "Split", "pattern": {"String": "-"}, "invert": true})", "a-b", {"a", "-", "b"}},
      {R"({"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious"})", "a b c", {"a ", "b ", "c"}},
      {R"({"type": "Split", "pattern": {"Regex": "\\d"}, "behavior": "MergedWithNext"})", "a1b2", {"a", "1b", "2"}},
      {R"({"type": "Split", "pattern": {"Regex": "\\d"}, "behavior": "Contiguous"})", "a12b", {"a", "12", "b"}},
      {R"({"type": "Split", "pattern": {"Regex": "\\d"}, "behavior": "Removed"})", "a12b", {"a", "b"}},
      {R"({"type": "Split", "pattern": {"Regex": "\\d+"}})", "ab12", {"ab", "12"}},
      {R"({"type": "Split", "pattern": {"Regex": "(unclosed"}})", "as is", {"as is"}},
      {R"({"type": "Split"})", "", {""}},
      {R"({"type": "Sequence", "pretokenizers": []})", "one piece", {"one piece"}},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": "\\d+"}, "behavior": "Isolated"},
          {"type": "ByteLevel", "use_regex": false}]})", "a b12", {"aĠb", "12"}},
  };
  // Rules from the rows: Whitespace keeps "é_1" as one piece, and Punctuation attaches a space to
  // the word after it. ByteLevel turns empty text into one empty piece without the regex but into
  // no pieces with it. "always" adds no second mark to "▁Hi", and a double space gives "▁a", "▁",
  // "▁b". A Split whose regex does not compile leaves the text whole. A Split with no behavior
  // keeps the matches as separate pieces.
  for (const auto& c : cases) EXPECT_EQ(run(c.config, c.in, c.first), c.out) << c.config << " on " << c.in;
}

TEST(PreTokenizer, ExpressionsUseUnicodeWhiteSpace) {
  // The rewrite turns \s into \p{White_Space} and \S into \P{White_Space}, also inside brackets.
  // It leaves an escaped backslash followed by s, and text quoted between \Q and \E, unchanged.
  EXPECT_EQ(detail::withUnicodeWhitespace(R"(\s+(?!\S)|[^\s\p{L}]|\\s|\Q\s\E\s)"),
            R"(\p{White_Space}+(?!\P{White_Space})|[^\p{White_Space}\p{L}]|\\s|\Q\s\E\p{White_Space})");
  // U+000B and U+0085 are white space for the expressions tokenizer files were written for.
  const char* llama3 = R"j({"type": "Split", "pattern": {"Regex":
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}})j";
  // The vertical tabs split like spaces would: the first stands alone and the second joins the
  // following letter.
  EXPECT_EQ(run(llama3, "\x0B\x0Bx"), (Pieces{"\x0B", "\x0Bx"}));
  EXPECT_EQ(run(llama3, "a\u0085\u0085b"), (Pieces{"a", "\u0085", "\u0085b"}));
}

TEST(PreTokenizer, MetaspaceSchemeFromConfiguration) {
  using Scheme = MetaspacePreTokenizer::PrependScheme;
  // The scheme is read from a configuration that has no type and is passed straight to the
  // constructor.
  auto scheme = [](std::string_view config) {
    return MetaspacePreTokenizer(json(config)).prependScheme();
  };
  EXPECT_EQ(scheme(R"({"add_prefix_space": false})"), Scheme::never);
  EXPECT_EQ(scheme(R"({})"), Scheme::always);
  EXPECT_EQ(scheme(R"({"prepend_scheme": "sometimes"})"), Scheme::always);
  // A missing or unknown prepend_scheme gives always, add_prefix_space false gives never, and an
  // explicit prepend_scheme wins over add_prefix_space.
  EXPECT_EQ(scheme(R"({"prepend_scheme": "first", "add_prefix_space": false})"), Scheme::first);
}

// The split expressions of real models on one mixed text (English, CJK,
// emoji with modifiers, digits, contractions, whitespace runs).
TEST(PreTokenizer, RealSplitPatterns) {
  // The four models differ on this text. qwen3 splits digits one at a time, llama3_1 and the
  // others group up to three, gptoss keeps contractions joined to the word, and deepseek_v3
  // separates the space before CJK text.
  const std::string text =
      "Hello WORLD, it's 12345 tokens!  \n\n 日本語のテキスト 😀👍🏽 I'M here   ok\t\tdone 3.14 DON'T";
  struct Case {
    const char* model;
    Pieces pieces;
  } cases[] = {
      {"llama3_1", {"Hello", " WORLD", ",", " it", "'s", " ", "123", "45", " tokens", "!", "  \n\n", " 日本語のテキスト",
                    " 😀👍🏽", " I", "'M", " here", "  ", " ok", "\t", "\tdone", " ", "3", ".", "14", " DON", "'T"}},
      {"qwen3", {"Hello", " WORLD", ",", " it", "'s", " ", "1", "2", "3", "4", "5", " tokens", "!", "  \n\n",
                 " 日本語のテキスト", " 😀👍🏽", " I", "'M", " here", "  ", " ok", "\t", "\tdone", " ", "3", ".", "1", "4",
                 " DON", "'T"}},
      {"gptoss", {"Hello", " WORLD", ",", " it's", " ", "123", "45", " tokens", "!", "  \n\n", " 日本語のテキスト",
                  " 😀👍🏽", " I'M", " here", "  ", " ok", "\t", "\tdone", " ", "3", ".", "14", " DON'T"}},
      {"deepseek_v3", {"Hello", " WORLD", ",", " it", "'s", " ", "123", "45", " tokens", "!", "  \n\n", " ",
                       "日本語のテキスト", " 😀👍🏽", " I", "'M", " here", "  ", " ok", "\t", "\tdone", " ", "3", ".",
                       "14", " DON", "'T"}},
  };
  for (const auto& c : cases) {
    // GTEST_SKIP and FAIL return from the test function, so a missing file for one model ends the
    // loop and the later models are not checked either.
    REQUIRE_REAL_TOKENIZER(c.model, path);
    Config data = pipeline_test::realTokenizer(path);
    auto pre = PreTokenizerFactory::fromConfig(data["pre_tokenizer"]);
    ASSERT_TRUE(pre) << c.model;
    Pieces got = pre->preTokenize(text, PreTokenizerOptions{true});
    // The ByteLevel stage spells each byte; decoding gives the split pieces back.
    ByteLevelDecoder decoder(Config{});
    ASSERT_EQ(got.size(), c.pieces.size()) << c.model;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(decoder.decode({got[i]}), Pieces{c.pieces[i]}) << c.model << " piece " << i;
    // The raw second piece is still in byte-level spelling for every model, which shows the
    // ByteLevel stage ran after the split.
    EXPECT_EQ(got[1], "ĠWORLD");
  }
}

// Line ends, no-break and ideographic spaces, long digit runs, compatibility
// characters, superscripts, Arabic-Indic digits and stacked contractions.
TEST(PreTokenizer, RealSplitPatternsOnEdgeText) {
  const std::string text =
      "line1\r\nline2\n\n\n  end  \u00a0x\u3000y 10000000 \ufb01ne \u01c4emo x\u00b2\u00b3 "
      "\u0661\u0662\u0663\u0664 they'll've";
  struct Case {
    const char* model;
    Pieces pieces;
  } cases[] = {
      {"llama3_1", {"line", "1", "\r\n", "line", "2", "\n\n\n", " ", " end", "  ", "\u00a0x", "\u3000y", " ", "100",
                    "000", "00", " \ufb01ne", " \u01c4emo", " x", "\u00b2\u00b3", " ", "\u0661\u0662\u0663", "\u0664",
                    " they", "'ll", "'ve"}},
      {"qwen3", {"line", "1", "\r\n", "line", "2", "\n\n\n", " ", " end", "  ", "\u00a0x", "\u3000y", " ", "1", "0",
                 "0", "0", "0", "0", "0", "0", " \ufb01ne", " \u01c4emo", " x", "\u00b2", "\u00b3", " ", "\u0661",
                 "\u0662", "\u0663", "\u0664", " they", "'ll", "'ve"}},
      {"gptoss", {"line", "1", "\r\n", "line", "2", "\n\n\n", " ", " end", "  ", "\u00a0x", "\u3000y", " ", "100",
                  "000", "00", " \ufb01ne", " \u01c4emo", " x", "\u00b2\u00b3", " ", "\u0661\u0662\u0663", "\u0664",
                  " they'll", "'ve"}},
  };
  for (const auto& c : cases) {
    REQUIRE_REAL_TOKENIZER(c.model, path);
    Config data = pipeline_test::realTokenizer(path);
    // Only the first entry of the model's Sequence is used, so the pieces come out in plain text
    // without byte-level spelling and need no decoder.
    auto split = PreTokenizerFactory::fromConfig(data["pre_tokenizer"]["pretokenizers"][0]);
    ASSERT_TRUE(split) << c.model;
    // qwen3 puts each digit, including the Arabic-Indic ones and the superscripts, in its own
    // piece. The others group digits in threes and keep "²³" together. gptoss joins the first
    // contraction to its word.
    EXPECT_EQ(split->preTokenize(text, PreTokenizerOptions{}), c.pieces) << c.model;
  }
}
