/*
 * Tests the word tagger. Token spans must tile the text with no gaps, whitespace runs included,
 * and carry the expected tags. "to" must be classed by what follows it, and a hand-tagged fixture
 * is scored after folding detailed tags into coarse classes. A single tagger shared by several
 * threads must give identical results. run turns spans into text with tags, and parentOf does the
 * folding.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NaturalLanguage/NLTagger.h"

namespace {

using platform::NLTag;
using platform::NLTagger;

// tag is optional, and the accuracy test asserts it is present before using it.
struct Tok {
  std::string text;
  std::optional<NLTag> tag;
};

std::vector<Tok> run(const NLTagger& tagger, const std::string& text) {
  std::vector<Tok> out;
  // begin and end are byte offsets into text, with end exclusive.
  for (const auto& t : tagger.tagWords(text)) out.push_back({text.substr(t.begin, t.end - t.begin), t.tag});
  return out;
}

// The parent class the phonemizer's lexicon reads from a tag.
std::string parentOf(NLTag tag, const std::string& word) {
  switch (tag) {
    case NLTag::noun: case NLTag::personalName: case NLTag::placeName: case NLTag::organizationName: return "NOUN";
    case NLTag::verb: return "VERB";
    case NLTag::adjective: return "ADJ";
    case NLTag::adverb: {
      std::string lower;
      for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // when, where, why and how, in any letter case, fold to XX. Every other adverb folds to ADV.
      return lower == "when" || lower == "where" || lower == "why" || lower == "how" ? "XX" : "ADV";
    }
    default: return "XX";
  }
}

TEST(NLTagger, TokensCoverTheTextInOrderWithWhitespaceRuns) {
  NLTagger tagger;
  const std::string text = "  Hello,  world!\tIt's 3.14 -- U.S. dogs' \u201Cquote\u201D $5";
  const auto toks = tagger.tagWords(text);
  std::size_t pos = 0;
  for (const auto& t : toks) {
    // Each token must start where the previous one ended and be non-empty, and the last must end
    // at text.size(). Together these mean no byte is skipped or counted twice.
    EXPECT_EQ(t.begin, pos);
    EXPECT_GT(t.end, t.begin);
    pos = t.end;
  }
  EXPECT_EQ(pos, text.size());
  const auto words = run(tagger, text);
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  // In-word and trailing apostrophes and the periods of U.S. stay part of their word. Each curly
  // quote is its own three-byte token.
  const std::vector<std::string> expected{"  ", "Hello", ",", "  ", "world", "!", "\t", "It's", " ", "3.14", " ", "--",
                                          " ", "U.S.", " ", "dogs'", " ", "\u201C", "quote", "\u201D", " ", "$", "5"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(words[0].tag, NLTag::whitespace);
  EXPECT_EQ(words[2].tag, NLTag::punctuation);
  EXPECT_EQ(words[5].tag, NLTag::sentenceTerminator);
  EXPECT_EQ(words[9].tag, NLTag::number);
  EXPECT_EQ(words[11].tag, NLTag::dash);
  EXPECT_EQ(words[17].tag, NLTag::openQuote);
  EXPECT_EQ(words[19].tag, NLTag::closeQuote);
  // Index 21 is "$", tagged otherWord rather than punctuation.
  EXPECT_EQ(words[21].tag, NLTag::otherWord);
  EXPECT_EQ(words[22].tag, NLTag::number);
  EXPECT_TRUE(tagger.tagWords("").empty());
}

TEST(NLTagger, ToIsAParticleBeforeAVerbAndAPrepositionBeforeANoun) {
  NLTagger tagger;
  const auto a = run(tagger, "I want to go to the store");
  // Whitespace tokens count toward the indices: I, space, want, space gives index 4 for the first
  // "to", and the second "to" lands at 8.
  EXPECT_EQ(a[4].tag, NLTag::particle);
  EXPECT_EQ(a[8].tag, NLTag::preposition);
}

TEST(NLTagger, HandTaggedSampleReachesNinetyPercentOnParentClasses) {
  const char* src = std::getenv("BURNIX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/Tests/Platform/NaturalLanguage/Fixtures/tagged-sample.txt");
  ASSERT_TRUE(in) << "tagged sample missing";
  NLTagger tagger;
  std::string line;
  int total = 0, right = 0;
  std::string misses;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped. Every other line is a series of
    // word/CLASS items separated by whitespace.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::vector<std::pair<std::string, std::string>> gold;
    std::string item, text;
    while (ss >> item) {
      // rfind splits at the last slash, so a word containing a slash keeps it. An item with no
      // slash gets npos, and npos + 1 wraps to 0, so both word and class become the whole item.
      const auto slash = item.rfind('/');
      gold.emplace_back(item.substr(0, slash), item.substr(slash + 1));
      // The sentence is rebuilt with single spaces, so once whitespace tokens are dropped the
      // remaining tokens line up one to one with the gold items.
      text += (text.empty() ? "" : " ") + gold.back().first;
    }
    std::vector<Tok> toks;
    for (auto& t : run(tagger, text))
      if (t.tag != NLTag::whitespace) toks.push_back(t);
    ASSERT_EQ(toks.size(), gold.size()) << line;
    for (std::size_t k = 0; k < gold.size(); ++k) {
      ASSERT_EQ(toks[k].text, gold[k].first);
      ASSERT_TRUE(toks[k].tag.has_value());
      const std::string got = parentOf(*toks[k].tag, toks[k].text);
      ++total;
      if (got == gold[k].second) ++right;
      else misses += gold[k].first + ":" + got + "/" + gold[k].second + " ";
    }
  }
  // At least 300 scored words are required, so 90% means at least 270 correct.
  ASSERT_GE(total, 300);
  const double accuracy = static_cast<double>(right) / total;
  EXPECT_GE(accuracy, 0.90) << misses;
  std::printf("tagger accuracy %d/%d = %.3f\nmisses: %s\n", right, total, accuracy, misses.c_str());
}

TEST(NLTagger, ConcurrentCallsGiveTheSameTags) {
  NLTagger tagger;
  const std::string text = "She will record a record of the live show before the wind rises.";
  const auto expected = tagger.tagWords(text);
  std::vector<std::thread> threads;
  std::vector<char> same(4, 0);  // not vector<bool>: its bits share words across threads
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      bool ok = true;
      for (int r = 0; r < 50; ++r) {
        const auto got = tagger.tagWords(text);
        ok = ok && got.size() == expected.size();
        // Tags and end offsets are compared. Because spans tile the text, matching ends also imply
        // matching begins.
        for (std::size_t i = 0; ok && i < got.size(); ++i) ok = got[i].tag == expected[i].tag && got[i].end == expected[i].end;
      }
      same[k] = ok;
    });
  for (auto& t : threads) t.join();
  for (char s : same) EXPECT_TRUE(s);
}

}  // namespace
