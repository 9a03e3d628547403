/*
 * Builds normalizers from inline JSON and compares the normalized strings, with run and errorOf
 * built the same way as in the other pipeline tests. Most rows pin down Unicode handling: literal
 * matching of canonically equal spellings, case mapping, the four normal forms, accent removal,
 * and the BERT cleanup of control characters and CJK spacing.
 */
#include "Sources/Tokenizers/Normalizer.h"

#include "Sources/Tokenizers/TokenizerError.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;
using pipeline_test::json;

namespace {
std::string run(std::string_view config, std::string_view text) {
  auto n = NormalizerFactory::fromConfig(json(config));
  if (!n) throw std::runtime_error("no normalizer");
  return n->normalize(text);
}
std::string errorOf(std::string_view config) {
  try {
    NormalizerFactory::fromConfig(json(config));
  } catch (const TokenizerConfigurationError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(Normalizer, FactoryAnswersNoneOrConfigurationErrors) {
  EXPECT_EQ(NormalizerFactory::fromConfig(Config()), nullptr);
  // A configuration without "type" gives null instead of an error, while an empty type string is
  // rejected as unsupported.
  EXPECT_EQ(NormalizerFactory::fromConfig(json(R"({"prepend": "x"})")), nullptr);
  EXPECT_EQ(errorOf(R"({"type": "nfc"})"), "Unsupported Normalizer type: nfc");
  EXPECT_EQ(errorOf(R"({"type": ""})"), "Unsupported Normalizer type: ");
  EXPECT_EQ(errorOf(R"({"type": "Sequence"})"), "No normalizers in Sequence");
  EXPECT_EQ(errorOf(R"j({"type": "Replace", "pattern": {"Regex": "("}, "content": "x"})j"), "Cannot build regexp from (");
}

TEST(Normalizer, Cases) {
  struct Case {
    const char* config;
    std::string in, out;
  } cases[] = {
      {R"({"type": "Sequence", "normalizers": []})", "As is", "As is"},
      {R"({"type": "Sequence", "normalizers": [{"x": 1}, {"type": "Lowercase"}]})", "ABC", "abc"},
      {R"({"type": "Prepend", "prepend": "▁"})", "", "▁"},
      {R"({"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"},
          {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]})", "Hi you", "▁Hi▁you"},
      {R"({"type": "Replace", "pattern": {"String": "a", "Regex": "b"}, "content": "X"})", "ab", "Xb"},
      {R"j({"type": "Replace", "pattern": {"Regex": "(\\d+)"}, "content": "<$1>"})j", "a12b3", "a<12>b<3>"},
      {R"({"type": "Replace", "pattern": {"String": "a"}})", "aaa", "aaa"},
      // Literal search compares characters: a precomposed é is found in its decomposed spelling.
      {R"({"type": "Replace", "pattern": {"String": "é"}, "content": "E"})", "cafe\xCC\x81!", "cafE!"},
      {R"({"type": "Lowercase"})", "ÀÉÎ İ", "àéî i̇"},
      {R"({"type": "NFC"})", "e\xCC\x81", "é"},
      {R"({"type": "NFD"})", "é", "e\xCC\x81"},
      {R"({"type": "NFKC"})", "ｆｉ①", "fi1"},
      {R"({"type": "NFKD"})", "ﬁé", "fie\xCC\x81"},
      // Accents are removed, and the text stays decomposed.
      {R"({"type": "StripAccents"})", "café e\xCC\x81", "cafe e"},
      {R"({"type": "StripAccents"})", "ñ", "n"},
      {R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]})",
       "Crème Brûlée", "creme brulee"},
      {R"({"type": "Strip"})", " \n\t hi there \u3000", "hi there"},
      {R"({"type": "Strip", "strip_left": false})", "  hi  ", "  hi"},
      {R"({"type": "Strip", "strip_right": false})", "  hi  ", "hi  "},
      {R"({"type": "Bert"})", "a\tb\xE2\x80\x8B\x07 c", "a b c"},
      {R"({"type": "BertNormalizer", "lowercase": false, "clean_text": false})", "中文", " 中  文 "},
      {R"({"type": "BertNormalizer", "handle_chinese_chars": false})", "Élan", "elan"},
      {R"({"type": "BertNormalizer", "lowercase": false})", "Élan", "Élan"},  // strip_accents follows lowercase
      {R"({"type": "BertNormalizer", "lowercase": false, "strip_accents": true})", "Élan", "Elan"},
      {R"({"type": "Precompiled", "precompiled_charsmap": "ignored"})", "a\xE2\x96\x81" "b\tc\x08" "d", "a b cd"},
      {R"({"type": "Precompiled"})", "a～b", "a～b"},
      {R"({"type": "Precompiled"})", "ａ～ｂ", "a～b"},
      {R"({"type": "Precompiled"})", "ａｂ", "ab"},
  };
  // Several rows fix easy-to-miss rules. A Sequence skips entries that have no type. Replace
  // prefers String when both String and Regex are given. Replace without content leaves the text
  // unchanged. Regex replacement expands $1. Lowercase turns İ into i plus a combining dot. Strip
  // also removes U+3000. Bert turns a tab into a space and drops a zero-width space and a control
  // byte, so "a\tb…\x07 c" becomes "a b c". CJK characters are padded with spaces on both sides.
  for (const auto& c : cases) EXPECT_EQ(run(c.config, c.in), c.out) << c.config;
}

TEST(Normalizer, BertFlagsAndAliases) {
  // The short type name "Bert" also builds a BertNormalizer. clean_text and handle_chinese_chars
  // default on, and turning lowercase off leaves strip_accents off too.
  auto a = std::dynamic_pointer_cast<const BertNormalizer>(NormalizerFactory::fromConfig(json(R"({"type": "Bert", "lowercase": false})")));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->shouldCleanText());
  EXPECT_TRUE(a->shouldHandleChineseChars());
  EXPECT_FALSE(a->shouldLowercase());
  EXPECT_FALSE(a->shouldStripAccents());
}
