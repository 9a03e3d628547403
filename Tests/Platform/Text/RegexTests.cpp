/*
 * Tests the platform Regex. Coverage includes Unicode property classes, inline case-insensitive
 * groups, lookahead, byte positions for UTF-8 and code-unit positions for UTF-16, and capture
 * groups with $ replacement. It also checks that empty matches advance, bad patterns throw, one
 * compiled pattern works across threads, and a backtracking limit throws instead of hanging.
 */
#include "Platform/Text/Regex.h"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

namespace {
std::vector<std::string> pieces(const Regex& re, std::string_view text) {
  std::vector<std::string> out;
  for (auto r : re.findAll(text)) out.emplace_back(text.substr(r.begin, r.size()));
  return out;
}
}  // namespace

TEST(Regex, PropertyClassesCaseInsensitiveGroupsAndLookAhead) {
  Regex re(R"((?i:'s|'t)|\p{L}+|\p{N}{1,3}|\s+(?!\S)|\s+)");
  // \s+(?!\S) takes a whitespace run minus its last space, so the two spaces before "ok" come out
  // as " " and " ". \p{N}{1,3} splits 12345 into 123 and 45.
  EXPECT_EQ(pieces(re, "IT'S 12345  ok"),
            (std::vector<std::string>{"IT", "'S", " ", "123", "45", " ", " ", "ok"}));
  // Byte positions after multi-byte characters.
  auto r = re.findAll("\xC3\xA9t\xC3\xA9 9");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (TextRange{0, 5}));
  // é is two bytes, so "été" spans 0 to 5, the space is 5 to 6, and 9 is 6 to 7.
  EXPECT_EQ(r[2], (TextRange{6, 7}));
  // UTF-16 positions.
  auto u = re.findAll(std::u16string_view(u"\U0001F600ab"));
  ASSERT_EQ(u.size(), 1u);
  // The emoji is a surrogate pair, two UTF-16 units, so "ab" spans 2 to 4.
  EXPECT_EQ(u[0], (TextRange{2, 4}));
}

TEST(Regex, CaptureGroupsAndReplacementTemplate) {
  Regex re(R"(\s(\.|,)|(x))");
  auto m = re.find("a ,b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range, (TextRange{1, 3}));
  ASSERT_EQ(m->groups.size(), 2u);
  // groups has one entry per capture group. Group 1 matched the comma at 2 to 3, and group 2 did
  // not take part, so it is empty.
  EXPECT_EQ(m->groups[0], (TextRange{2, 3}));
  EXPECT_FALSE(m->groups[1]);
  EXPECT_EQ(Regex(R"(\s(\.|,))").replaceAll("a , b .", "$1"), "a, b.");
  // A backslash before $ makes the dollar literal, so each "o" becomes "$".
  EXPECT_EQ(Regex("o").replaceAll("foo", "\\$"), "f$$");
  // The second argument is a start offset. From offset 3 only "b" remains, and it matches neither
  // alternative.
  EXPECT_EQ(re.find("a ,b", 3), std::nullopt);
  EXPECT_TRUE(Regex("[a-z]+").fullMatch("abc"));
  EXPECT_FALSE(Regex("[a-z]+").fullMatch("abc1"));
}

TEST(Regex, EmptyMatchesAdvanceAndInvalidPatternsThrow) {
  // Each empty match advances by one position, so x* matches empty at 0, 1 and 2 in "ab".
  EXPECT_EQ(Regex("x*").findAll("ab").size(), 3u);
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  EXPECT_THROW(Regex("[z-a]"), RegexError);
  EXPECT_EQ(Regex("A", Regex::caseInsensitive).findAll("aA").size(), 2u);
}

TEST(Regex, OneCompiledExpressionServesManyThreads) {
  Regex re(R"(\p{L}+|\p{N}+)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (re.findAll("abc 123 \xE4\xB8\xAD\xE6\x96\x87").size() != 3) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Regex, RunawayBacktrackingIsAnErrorNotAHang) {
  // The third argument is a small backtracking limit. (a+)+b on forty a's with no b exceeds it,
  // because the matcher tries the many ways to split the run.
  Regex re("(a+)+b", Regex::none, 5);
  std::string text(40, 'a');
  EXPECT_THROW(re.findAll(text), RegexError);
  EXPECT_EQ(re.findAll("aab").size(), 1u);  // the matcher is usable again
}
