// String splitting, the byte-level alphabet and the trie.
#include "Platform/Text/Regex.h"
#include "Sources/Tokenizers/ByteEncoder.h"
#include "Sources/Tokenizers/StringSplitting.h"
#include "Sources/Tokenizers/Trie.h"

#include <gtest/gtest.h>

#include <set>

using namespace tokenizers;
using Views = std::vector<std::string_view>;

TEST(StringSplitting, LiteralAndBehaviours) {
  // With the last argument false, delimiters are dropped and the empty piece between ",,"
  // vanishes; with true, each delimiter is kept as its own piece.
  EXPECT_EQ(split("a,b,,c", ",", SearchMode::literal, false), (Views{"a", "b", "c"}));
  EXPECT_EQ(split("a,b,,c", ",", SearchMode::literal, true), (Views{"a", ",", "b", ",", ",", "c"}));
  using B = SplitDelimiterBehavior;
  // Each case runs through both the literal and the regular-expression search, which must agree;
  // in "Hello▁▁world" with mergedWithNext the first marker has no text before the next one, so it
  // stands alone, while contiguous keeps a run of markers together as one piece.
  struct Case {
    B behavior;
    const char* text;
    Views out;
  } cases[] = {
      {B::removed, ",", {}},
      {B::isolated, ",", {","}},
      {B::mergedWithPrevious, ",", {","}},
      {B::mergedWithNext, ",", {","}},
      {B::mergedWithNext, "▁Hello▁world", {"▁Hello", "▁world"}},
      {B::mergedWithNext, "Hello▁▁world", {"Hello", "▁", "▁world"}},
      {B::mergedWithPrevious, "a▁b▁", {"a▁", "b▁"}},
      {B::contiguous, "a▁▁b▁", {"a", "▁▁", "b", "▁"}},
  };
  for (const auto& c : cases) {
    // The delimiter follows from the text: the comma cases split on ",", all others on "▁".
    std::string pattern = std::string_view(c.text).find(',') != std::string_view::npos ? "," : "▁";
    EXPECT_EQ(split(c.text, pattern, SearchMode::literal, c.behavior), c.out) << c.text;
    EXPECT_EQ(split(c.text, pattern, SearchMode::regularExpression, c.behavior), c.out) << c.text;
  }
  // No match yields no ranges at all, not one range covering the whole text.
  EXPECT_TRUE(ranges("abc", "x", SearchMode::literal).empty());
  // Empty input gives no pieces even when delimiters are kept.
  EXPECT_TRUE(split("", ",", SearchMode::literal, true).empty());
  // A pattern that matches the empty string does not stall.
  EXPECT_EQ(split("ab", "x*", SearchMode::regularExpression, true), (Views{"a", "b"}));
}

TEST(StringSplitting, AddedTokenSplitTakesTheInnermostGroup) {
  // Both alternatives have a capturing group, and the first one's \s* is part of the match but not
  // of the group.
  platform::Regex re(R"(\s*(<\|im_end\|>)\s*|(<s>))");
  EXPECT_EQ(splitAddedTokens("plain text", re), (Views{"plain text"}));
  EXPECT_EQ(splitAddedTokens("<s>", re), (Views{"<s>"}));
  // The spaces around "<|im_end|>" are swallowed by \s*, so they appear in neither "a" nor "b".
  EXPECT_EQ(splitAddedTokens("a <|im_end|> b<s>", re), (Views{"a", "<|im_end|>", "b", "<s>"}));
}

TEST(ByteEncoder, Table) {
  const auto& table = byteEncoderTable();
  struct Case {
    int byte;
    char32_t scalar;
  } cases[] = {{32, 0x120}, {10, 0x10A}, {65, 65}, {0, 0x100}, {127, 0x121}, {160, 0x142}, {173, 0x143}, {174, 174}, {255, 255}};
  for (auto c : cases) {
    EXPECT_EQ(scalarForByte(static_cast<std::uint8_t>(c.byte)), c.scalar) << c.byte;
    EXPECT_EQ(byteForScalar(c.scalar), c.byte);
  }
  // All 256 strings are distinct, so byteDecoder can invert the table for every byte.
  std::set<std::string> distinct(table.begin(), table.end());
  EXPECT_EQ(distinct.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(byteDecoder().at(table[b]), b);
  EXPECT_EQ(byteDecoder().count("\xC5\x84"), 0u);  // U+0144: past the shifted range
  EXPECT_EQ(byteForScalar(0x144), -1);
}

TEST(Trie, CommonPrefixSearch) {
  Trie<char32_t> trie;
  trie.append(std::vector<std::u32string>{U"a", U"ab", U"abc"});
  // Walks the text from the root and collects each stored word that is a prefix of it, shortest
  // first.
  auto all = [&](std::u32string text) {
    std::vector<std::u32string> out;
    std::vector<char32_t> items(text.begin(), text.end());
    LeavesWithCommonPrefixIterator<char32_t> it(trie, items);
    while (auto p = it.next()) out.emplace_back(p->begin(), p->end());
    return out;
  };
  // "abd" stops after "ab", since no 'd' follows that node.
  EXPECT_EQ(all(U"abd"), (std::vector<std::u32string>{U"a", U"ab"}));
  EXPECT_EQ(all(U"abcx"), (std::vector<std::u32string>{U"a", U"ab", U"abc"}));
  EXPECT_TRUE(all(U"").empty());
  EXPECT_TRUE(all(U"b").empty());

  Trie<char32_t> only;
  only.insert(std::u32string(U"abc"));
  std::vector<char32_t> ab{U'a', U'b'};
  // Only "abc" is stored, so the input "ab" runs out before reaching a leaf.
  EXPECT_FALSE(LeavesWithCommonPrefixIterator<char32_t>(only, ab).next());
  // Keeps the inner node itself so the later inserts can be checked on that same node.
  auto* inner = only.root->children.at(U'a')->children.at(U'b').get();
  EXPECT_FALSE(inner->isLeaf);
  only.insert(std::u32string(U"ab"));
  // Inserting "ab" twice only marks the existing node as a leaf and adds no second branch under
  // 'a'.
  only.insert(std::u32string(U"ab"));
  EXPECT_TRUE(inner->isLeaf);
  EXPECT_EQ(only.root->children.at(U'a')->children.size(), 1u);
  only.insert(std::u32string());
  std::vector<char32_t> x{U'x'};
  EXPECT_FALSE(LeavesWithCommonPrefixIterator<char32_t>(only, x).next());  // never the empty prefix
}
