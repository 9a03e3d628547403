/*
 * Tests the platform Unicode helpers. Coverage includes UTF-8/UTF-16 conversion with offsets,
 * replacement of invalid UTF-8 per maximal subpart, the four normalization forms, full untailored
 * case mapping, general categories and properties, and extended grapheme clusters. Searches,
 * prefix and suffix checks must compare text under canonical equivalence and match only whole
 * clusters.
 */
#include "Platform/Text/Unicode.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Unicode, Utf8ToUtf16AndBackWithPositions) {
  std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  std::vector<std::uint32_t> offsets;
  std::u16string u = toUtf16(text, offsets);
  EXPECT_EQ(u, u"a\u00E9\U0001F600z");
  // There is one offset per UTF-16 unit plus an end entry, each giving the byte where that unit's
  // character starts. Both halves of the emoji map to 3, z maps to 7, and the end is 8.
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 1, 3, 3, 7, 8}));
  EXPECT_EQ(toUtf8(u), text);
  EXPECT_EQ(toUtf8(std::u16string(u"x\xD800y")), "x\xEF\xBF\xBDy");  // lone surrogate
}

TEST(Unicode, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
  // A maximal subpart is the longest prefix of a valid sequence, and each one becomes a single
  // U+FFFD. E2 96 is a valid start cut short, so it yields one replacement. ED A0 could only
  // encode a surrogate and C0 only an overlong form, so each of their bytes is replaced
  // separately.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x96", "\xEF\xBF\xBD"},              // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x96" "a", "\xEF\xBF\xBD" "a"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // a real U+FFFD is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8(c.in), c.out);
    // The round trip through UTF-16 must repair input exactly as repairUtf8 does. Input counts as
    // valid exactly when repair leaves it unchanged.
    EXPECT_EQ(toUtf8(toUtf16(c.in)), c.out);
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
  }
}

TEST(Unicode, NormalizationForms) {
  const std::string composed = "\xC3\xA9";      // é
  const std::string decomposed = "e\xCC\x81";   // e + U+0301
  EXPECT_EQ(normalize(decomposed, NormalizationForm::nfc), composed);
  EXPECT_EQ(normalize(composed, NormalizationForm::nfd), decomposed);
  EXPECT_EQ(normalize("\xEF\xBD\x81", NormalizationForm::nfkc), "a");     // fullwidth a
  EXPECT_EQ(normalize("\xEF\xAC\x81", NormalizationForm::nfkd), "fi");    // ligature
  // NFC leaves compatibility characters such as the ligature unchanged. Only NFKC and NFKD fold
  // them.
  EXPECT_EQ(normalize("\xEF\xAC\x81", NormalizationForm::nfc), "\xEF\xAC\x81");
  EXPECT_TRUE(isNormalized(composed, NormalizationForm::nfc));
  EXPECT_FALSE(isNormalized(composed, NormalizationForm::nfd));
  // Invalid bytes are replaced with U+FFFD before normalizing.
  EXPECT_EQ(normalize("a\xFF", NormalizationForm::nfc), "a\xEF\xBF\xBD");
}

TEST(Unicode, CaseMappingIsFullAndUntailored) {
  EXPECT_EQ(toLower("HELLO \xC3\x89T\xC3\x89"), "hello \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(toLower("I"), "i");  // no Turkish dotless i
  // Full mapping can change the length of the text, as when ß uppercases to SS.
  EXPECT_EQ(toUpper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(capitalized("llama"), "Llama");
  // The first letter is uppercased and the rest lowercased, so gPT2 becomes Gpt2.
  EXPECT_EQ(capitalized("gPT2"), "Gpt2");
}

TEST(Unicode, GeneralCategoriesAndProperties) {
  EXPECT_EQ(generalCategory(U'A'), GeneralCategory::Lu);
  EXPECT_EQ(generalCategory(U'a'), GeneralCategory::Ll);
  EXPECT_EQ(generalCategory(0x0301), GeneralCategory::Mn);
  EXPECT_EQ(generalCategory(0x200B), GeneralCategory::Cf);
  EXPECT_EQ(generalCategory(0x0007), GeneralCategory::Cc);
  EXPECT_EQ(generalCategory(0xE000), GeneralCategory::Co);
  EXPECT_EQ(generalCategory(0x0378), GeneralCategory::Cn);
  EXPECT_EQ(generalCategory(U','), GeneralCategory::Po);
  EXPECT_EQ(generalCategory(0x4E2D), GeneralCategory::Lo);
  EXPECT_TRUE(isWhiteSpace(U'\n'));
  EXPECT_TRUE(isWhiteSpace(0x3000));
  // U+200B is a format character, not white space.
  EXPECT_FALSE(isWhiteSpace(0x200B));
  EXPECT_TRUE(isDecimalDigit(0x0663));  // Arabic-Indic three
  EXPECT_TRUE(isUppercaseLetter(0x01C5));  // Lt
  EXPECT_TRUE(isAlphanumeric(0x0301));
  EXPECT_FALSE(isAlphanumeric(U'/'));
}

TEST(Unicode, GraphemeClusters) {
  struct Case {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                         // letter + combining accent
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},  // flag (two regional indicators)
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
      {"a\r\nb", 3},                            // CR LF is one character
      {"\xE4\xB8\xAD\xE6\x96\x87", 2},
  };
  // Counts extended grapheme clusters: a regional-indicator pair, an emoji with a modifier, and CR
  // LF each count as one.
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
  auto g = graphemes("xe\xCC\x81y");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[1], "e\xCC\x81");
}

TEST(Unicode, CanonicalEquivalence) {
  const std::string composed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  EXPECT_TRUE(canonicallyEqual(composed, decomposed));
  EXPECT_FALSE(canonicallyEqual("cafe", decomposed));
  // Precomposed pattern found in decomposed text, covering the whole cluster.
  auto r = findCanonical("x " + decomposed + " y", composed);
  ASSERT_TRUE(r);
  // The match covers the whole decomposed é, from byte 2 to 2 + 6 = 8.
  EXPECT_EQ(*r, (TextRange{2, 2 + decomposed.size()}));
  // A bare "e" does not match the first half of a cluster.
  EXPECT_FALSE(findCanonical(decomposed, "cafe"));
  EXPECT_FALSE(findCanonical("e\xCC\x81", "e"));
  // An empty pattern finds nothing, whereas hasPrefixCanonical and hasSuffixCanonical treat an
  // empty string as present.
  EXPECT_FALSE(findCanonical("abc", ""));
  EXPECT_EQ(replaceAllCanonical("a b  c", " ", "\xE2\x96\x81"), "a\xE2\x96\x81" "b\xE2\x96\x81\xE2\x96\x81" "c");
  // Matches do not overlap, so "aaaa" holds "aa" at 0 and 2 only.
  EXPECT_EQ(findAllCanonical("aaaa", "aa").size(), 2u);
}

TEST(Unicode, SingleCharacterSearchRespectsClusters) {
  // " " followed by a combining mark is one character, not a space.
  EXPECT_EQ(findAllCanonical("a b \xCC\x81" "c d", " ").size(), 2u);
  EXPECT_EQ(replaceAllCanonical("a \xE4\xB8\xAD \xF0\x9F\x98\x80", " ", "_"), "a_\xE4\xB8\xAD_\xF0\x9F\x98\x80");
  EXPECT_EQ(findCanonical("x\r\ny", "\n"), std::nullopt);  // CR LF is one character
  // The third argument is a starting byte. From byte 3, the comma at 2 is passed over and the one
  // at 5 is found.
  auto r = findCanonical("ab,cd,", ",", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->begin, 5u);
}

TEST(Unicode, CanonicalPrefixAndSuffix) {
  const std::string decomposed = "cafe\xCC\x81";
  EXPECT_TRUE(hasPrefixCanonical(decomposed, "caf\xC3\xA9"));
  EXPECT_FALSE(hasPrefixCanonical(decomposed, "cafe"));  // the e carries an accent
  EXPECT_TRUE(hasPrefixCanonical("abc", "ab"));
  EXPECT_TRUE(hasPrefixCanonical("abc", ""));
  // A prefix longer than the text is never present.
  EXPECT_FALSE(hasPrefixCanonical("ab", "abc"));
  EXPECT_TRUE(hasSuffixCanonical(decomposed, "\xC3\xA9"));
  EXPECT_FALSE(hasSuffixCanonical("x\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x8F\xBD"));  // half an emoji
  EXPECT_TRUE(hasSuffixCanonical("abc", ""));
}
