/*
 * Checks the Kitten text cleaner's symbol table and its `cleanText` walk. `expectedSymbols`
 * rebuilds the 177-entry table, where the id is the position, and the first test requires every
 * entry to be present with that id and to clean to exactly that id. A case table then fixes how
 * text is split into user-perceived characters and how characters absent from the table are
 * dropped. A last test confirms the ids run densely from 0 to 176.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Platform/Text/Unicode.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSTextCleaner.h"

namespace sonarel {
namespace {

// Encodes a list of scalars as UTF-8, so test strings can name exact code points.
std::string utf8(std::initializer_list<char32_t> scalars) {
  std::string s;
  for (const char32_t c : scalars) platform::appendUtf8(s, c);
  return s;
}

// The published table, id by id, as code points.
std::vector<std::vector<char32_t>> expectedSymbols() {
  // Push order sets the ids: '$' is 0, the 16 punctuation entries are 1 to 16, 'A' to 'Z' are 17
  // to 42, 'a' to 'z' are 43 to 68, the 105 phonetic entries are 69 to 173, and the last three are
  // 174 to 176.
  std::vector<std::vector<char32_t>> t;
  t.push_back({U'$'});
  for (const char32_t c : {0x3B, 0x3A, 0x2C, 0x2E, 0x21, 0x3F, 0xA1, 0xBF, 0x2014, 0x2026, 0x22, 0xAB, 0xBB, 0x201C,
                           0x201D, 0x20})
    t.push_back({c});
  for (char32_t c = U'A'; c <= U'Z'; ++c) t.push_back({c});
  for (char32_t c = U'a'; c <= U'z'; ++c) t.push_back({c});
  static const char32_t phonetic[] = {
      0x251, 0x250, 0x252, 0xE6,  0x253, 0x299, 0x3B2, 0x254, 0x255, 0xE7,  0x257, 0x256, 0xF0,  0x2A4, 0x259,
      0x258, 0x25A, 0x25B, 0x25C, 0x25D, 0x25E, 0x25F, 0x284, 0x261, 0x260, 0x262, 0x29B, 0x266, 0x267, 0x127,
      0x265, 0x29C, 0x268, 0x26A, 0x29D, 0x26D, 0x26C, 0x26B, 0x26E, 0x29F, 0x271, 0x26F, 0x270, 0x14B, 0x273,
      0x272, 0x274, 0xF8,  0x275, 0x278, 0x3B8, 0x153, 0x276, 0x298, 0x279, 0x27A, 0x27E, 0x27B, 0x280, 0x281,
      0x27D, 0x282, 0x283, 0x288, 0x2A7, 0x289, 0x28A, 0x28B, 0x2C71, 0x28C, 0x263, 0x264, 0x28D, 0x3C7, 0x28E,
      0x28F, 0x291, 0x290, 0x292, 0x294, 0x2A1, 0x295, 0x2A2, 0x1C0, 0x1C1, 0x1C2, 0x1C3, 0x2C8, 0x2CC, 0x2D0,
      0x2D1, 0x2BC, 0x2B4, 0x2B0, 0x2B1, 0x2B2, 0x2B7, 0x2E0, 0x2E4, 0x2DE, 0x2193, 0x2191, 0x2192, 0x2197, 0x2198};
  for (const char32_t c : phonetic) t.push_back({c});
  // This entry has two code points, so keys are strings rather than single scalars.
  t.push_back({0x2018, 0x329});
  t.push_back({0x2019});
  t.push_back({0x1D7B});
  return t;
}

TEST(KittenTextCleaner, TableMatchesThePublishedSymbols) {
  const auto expected = expectedSymbols();
  ASSERT_EQ(expected.size(), 177u);
  const auto& table = KittenTTSTextCleaner::symbolToIndex();
  EXPECT_EQ(table.size(), 177u);
  for (size_t id = 0; id < expected.size(); ++id) {
    std::string s;
    for (const char32_t c : expected[id]) platform::appendUtf8(s, c);
    const auto it = table.find(s);
    ASSERT_NE(it, table.end()) << "id " << id;
    EXPECT_EQ(it->second, std::int32_t(id)) << "symbol of id " << id;
    // Each symbol alone maps to its own id.
    EXPECT_EQ(KittenTTSTextCleaner::cleanText(s), std::vector<std::int32_t>{std::int32_t(id)});
  }
}

TEST(KittenTextCleaner, WalksUserPerceivedCharacters) {
  // Digits, tabs, newlines and unknown letters produce no id. A base followed by a combining mark
  // is looked up as one unit, so it vanishes unless that exact sequence is in the table. The
  // decomposed 'c' + U+0327 must give 78, the id of U+00E7 (69 + 9).
  const struct {
    std::string text;
    std::vector<std::int32_t> ids;
  } cases[] = {
      {"", {}},
      {"$", {0}},
      {" ", {16}},
      {"A", {17}},
      {"z", {68}},
      {utf8({0x259}), {83}},
      {utf8({0x1D7B}), {176}},
      {"a1b", {43, 44}},
      {"a\tb\nc", {43, 44, 45}},
      {utf8({U'n', 0x329}), {}},          // a base with a combining mark is another character
      {utf8({U' ', 0x329}), {}},          // the space is lost with it
      {utf8({0x2018}), {}},               // alone, not in the table
      {utf8({0x2018, 0x329}), {174}},     // two code points, one id
      {utf8({U'c', 0x327}), {78}},        // canonically equal to U+00E7
      {utf8({0x261}), {92}},
      {"g", {49}},
      {utf8({0x2C8, U'h', 0x25B, U'l', U'o', 0x28A}), {156, 50, 86, 54, 57, 135}},
      {utf8({0x4E2D, U'a', 0x1F600}), {43}},  // letters outside the table vanish
      {"a\xFF\xC3" "b", {43, 44}},              // malformed bytes are dropped like unknown symbols
  };
  // The input text is streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(KittenTTSTextCleaner::cleanText(c.text), c.ids) << c.text;
}

TEST(KittenTextCleaner, IdsAreDenseAndUnique) {
  std::set<std::int32_t> ids;
  // A set of 177 ids spanning 0 to 176 means each id in that range occurs exactly once.
  for (const auto& [symbol, id] : KittenTTSTextCleaner::symbolToIndex()) ids.insert(id);
  ASSERT_EQ(ids.size(), 177u);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 176);
}

}  // namespace
}  // namespace sonarel
