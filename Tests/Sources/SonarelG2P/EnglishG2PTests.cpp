/*
 * Exercises the English grapheme-to-phoneme pipeline from markup preprocessing through tokenizing,
 * retokenizing, token merging, right-to-left context and fallback transcription of unknown words,
 * plus loading of the fallback network and of the lexicon. Most tests build an EnglishG2P around
 * one lexicon and one fallback network, each loaded once per process and shared. The tagger is
 * either a ScriptedTagger that replays fixed (text, tag) pairs, so tags are predictable, or null,
 * as in the heteronym and concurrency tests. Phonemes are compared against exact strings, so any
 * change in stress marks, spacing or ratings shows up here.
 */
#include <gtest/gtest.h>

#include "Platform/NaturalLanguage/NLTagger.h"
#include "Sources/SonarelG2P/EnglishFallbackNetwork.h"
#include "Sources/SonarelG2P/EnglishG2P.h"
#include "Sources/SonarelG2P/Lexicon.h"
#include "Tests/Sources/SonarelG2P/TestSupport.h"

namespace {

using platform::NLTag;
using sonarel::EnglishG2P;
using sonarel::MToken;
using sonarel::MTokenPtr;

// Reports the scripted tokens in order; whitespace runs between them as whitespace tokens.
class ScriptedTagger : public platform::PartOfSpeechTagger {
 public:
  // Takes the words in the order they occur in the text, each with the tag to report for it;
  // whitespace must not appear in the script.
  explicit ScriptedTagger(std::vector<std::pair<std::string, NLTag>> script) : script_(std::move(script)) {}
  // Walks the text once: each run of spaces, tabs or newlines becomes one whitespace token, and
  // any other position must begin with the next scripted string. Ranges are byte offsets with an
  // exclusive end, so "New York" gives [0,3) for New, [3,4) for the space and [4,8) for York.
  std::vector<platform::NLTaggedToken> tagWords(std::string_view text) const override {
    std::vector<platform::NLTaggedToken> out;
    std::size_t pos = 0, k = 0;
    while (pos < text.size()) {
      if (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n') {
        std::size_t e = pos;
        while (e < text.size() && (text[e] == ' ' || text[e] == '\t' || text[e] == '\n')) ++e;
        out.push_back({pos, e, NLTag::whitespace});
        pos = e;
        continue;
      }
      // The size check keeps k inside the script, and substr stops at the end of the text, so a
      // scripted word that runs past the end also counts as a mismatch. The test is then failed
      // and the tokens found so far are returned. Script entries left unused at the end are not
      // reported.
      if (k >= script_.size() || text.substr(pos, script_[k].first.size()) != script_[k].first) {
        ADD_FAILURE() << "script does not match the text at " << pos;
        return out;
      }
      // Only the byte range and the tag are reported; the text is read back from these offsets.
      out.push_back({pos, pos + script_[k].first.size(), script_[k].second});
      pos += script_[k].first.size();
      ++k;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, NLTag>> script_;
};

// The static local loads the lexicon once per process. Every EnglishG2P built here shares this
// read-only instance; false selects the American variant.
std::shared_ptr<const sonarel::Lexicon> fixtureLexicon() {
  static const auto l = std::make_shared<const sonarel::Lexicon>(false, g2ptest::fixtureLexicon());
  return l;
}

// Loaded once from the bart fixture directory. The tests below rely on its spell result being the
// same phonemes with rating 1 for every word.
std::shared_ptr<const sonarel::EnglishFallbackNetwork> plannedFallback() {
  static const auto f = std::make_shared<const sonarel::EnglishFallbackNetwork>(
      false, g2ptest::sourceDir() / "Tests/Sources/SonarelG2P/Fixtures/bart");
  return f;
}

// American G2P with the given tagger script; the second argument is the string used for tokens
// that get no phonemes.
EnglishG2P scripted(std::vector<std::pair<std::string, NLTag>> script) {
  return EnglishG2P(false, "\u2753", fixtureLexicon(), std::make_shared<ScriptedTagger>(std::move(script)), plannedFallback());
}

// Same setup as scripted() but with a null tagger.
EnglishG2P tagged() { return EnglishG2P(false, "\u2753", fixtureLexicon(), nullptr, plannedFallback()); }

TEST(EnglishG2P, PreprocessReadsMarkup) {
  // Leading and trailing whitespace is trimmed and the markup is reduced to its bracketed text.
  // The feature's range points into the cleaned text: "Say " is 4 bytes, so the word covers
  // [4,10).
  auto [text, features] = EnglishG2P::preprocess("  Say [Kokoro](/k\u02C8Ok\u0259\u0279O/) now\n");
  EXPECT_EQ(text, "Say Kokoro now");
  ASSERT_EQ(features.size(), 1u);
  // The closing slash of the annotation is dropped and the opening one kept.
  EXPECT_EQ(std::get<std::string>(features[0].value), "/k\u02C8Ok\u0259\u0279O");
  EXPECT_EQ(features[0].tokenRange.begin, 4u);
  EXPECT_EQ(features[0].tokenRange.end, 10u);
  struct Case { const char* annotation; int kind; double value; };  // kind: 0 none, 1 int, 2 double, 3 string
  // Integers and signed decimals become numeric values and #...# becomes a flag string. Plain
  // text, an empty annotation, a value outside the int64 range and a lone slash give no feature,
  // yet the bracketed word is still kept in the text.
  const Case cases[] = {{"1", 1, 1}, {"-1", 1, -1}, {"-0.5", 2, -0.5}, {"0.5", 2, 0.5}, {"+0.5", 2, 0.5},
                        {"abc", 0, 0}, {"", 0, 0}, {"#ord#", 3, 0}, {"99999999999999999999", 0, 0}, {"/", 0, 0}};
  for (const auto& c : cases) {
    auto [t, f] = EnglishG2P::preprocess(std::string("x [word](") + c.annotation + ") y");
    EXPECT_EQ(t, "x word y") << c.annotation;
    if (c.kind == 0) {
      EXPECT_TRUE(f.empty()) << c.annotation;
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << c.annotation;
    if (c.kind == 1) EXPECT_EQ(std::get<std::int64_t>(f[0].value), static_cast<std::int64_t>(c.value));
    if (c.kind == 2) EXPECT_EQ(std::get<double>(f[0].value), c.value);
    // The trailing # is stripped from the stored flag, the same way the closing slash is.
    if (c.kind == 3) EXPECT_EQ(std::get<std::string>(f[0].value), "#ord");
  }
  // Only the ends are trimmed; the double space inside survives.
  EXPECT_EQ(EnglishG2P::preprocess(" plain  text ").first, "plain  text");
}

// One annotation that spans several tokens is spoken once: the first token gets the whole reading
// with rating 5, and the later tokens in the span get empty phonemes.
TEST(EnglishG2P, MarkupPhonemesAreSpokenOnceOverSeveralTokens) {
  auto g2p = scripted({{"New", NLTag::adjective}, {"York", NLTag::placeName}, {"is", NLTag::verb}});
  const auto [ps, tokens] = g2p.phonemize("[New York](/nuj\u02C8\u0254\u0279k/) is");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0]->phonemes, "nuj\u02C8\u0254\u0279k");
  EXPECT_EQ(tokens[0]->_.rating, 5);
  EXPECT_EQ(tokens[1]->phonemes, "");
  // The empty York token still gives up its trailing space, so two spaces separate the span from
  // "is".
  EXPECT_EQ(ps, "nuj\u02C8\u0254\u0279k  \u026Az");
  auto one = scripted({{"Say", NLTag::verb}, {"Kokoro", NLTag::noun}, {"now", NLTag::adverb}});
  const auto [ps1, t1] = one.phonemize("Say [Kokoro](/k\u02C8Ok\u0259\u0279O/) now");
  EXPECT_EQ(t1[1]->phonemes, "k\u02C8Ok\u0259\u0279O");
  EXPECT_EQ(t1[1]->_.rating, 5);
  // An annotation over one whole token marks that token as head.
  EXPECT_TRUE(t1[1]->_.is_head);
}

TEST(EnglishG2P, TokenizeKeepsWhitespaceAndFlags) {
  // The whitespace after a token is stored on that token, and an "#ord#" annotation becomes
  // num_flags "ord". Fields with no input stay unset or false, which the last assertion checks in
  // one expression.
  auto g2p = scripted({{"cat", NLTag::noun}, {"21st", NLTag::number}});
  auto [text, features] = EnglishG2P::preprocess("cat  \t[21st](#ord#)");
  // tokenize expects the cleaned text and features from preprocess, because feature ranges index
  // the cleaned string.
  const auto tokens = g2p.tokenize(text, features);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]->whitespace, "  \t");
  EXPECT_EQ(tokens[1]->_.num_flags, "ord");
  EXPECT_TRUE(tokens[0]->_.is_head);
  EXPECT_FALSE(tokens[0]->_.alias || tokens[0]->_.stress || tokens[0]->_.currency || tokens[0]->_.rating);
}

// Flattens retokenize output into strings. An entry is either a single token, written as
// "text=alias" when it has an alias, or a group vector whose texts are listed one by one.
std::vector<std::string> subTexts(const EnglishG2P& g2p, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& e : g2p.retokenize({std::make_shared<MToken>(word, platform::TextRange{0, word.size()}, NLTag::noun, "")})) {
    if (auto* s = std::get_if<MTokenPtr>(&e)) out.push_back((*s)->text + ((*s)->_.alias ? "=" + *(*s)->_.alias : ""));
    else
      for (const auto& t : std::get<std::vector<MTokenPtr>>(e)) out.push_back(t->text);
  }
  return out;
}

// Expectations as asserted: a contraction stays whole, and leading or trailing apostrophes split
// off. Case boundaries split camelCase and ABc but not USAir. A signed decimal splits from the
// letters after it. A digit between letters becomes its own token aliased to "to".
TEST(EnglishG2P, RetokenizeSplitsWords) {
  const auto g2p = tagged();
  using V = std::vector<std::string>;
  EXPECT_EQ(subTexts(g2p, "isn't"), V{"isn't"});
  EXPECT_EQ(subTexts(g2p, "rock'n'roll"), (V{"rock'n'r", "oll"}));
  EXPECT_EQ(subTexts(g2p, "O'Neil"), (V{"O'N", "eil"}));
  EXPECT_EQ(subTexts(g2p, "'tis"), (V{"'", "tis"}));
  EXPECT_EQ(subTexts(g2p, "dogs'"), (V{"dogs", "'"}));
  EXPECT_EQ(subTexts(g2p, "camelCase"), (V{"camel", "Case"}));
  EXPECT_EQ(subTexts(g2p, "ABc"), (V{"A", "Bc"}));
  EXPECT_EQ(subTexts(g2p, "USAir"), V{"USAir"});
  EXPECT_EQ(subTexts(g2p, "-3.5x"), (V{"-3.5", "x"}));
  EXPECT_EQ(subTexts(g2p, "a2b"), (V{"a", "2=to", "b"}));
}

TEST(EnglishG2P, PunctuationCurrencyAndDashes) {
  auto g2p = scripted({{"$", NLTag::otherWord}, {"5", NLTag::number}, {".", NLTag::sentenceTerminator},
                       {"``", NLTag::openQuote}, {"-", NLTag::dash}});
  // With no features the string is tokenized straight from the script and then flattened, so
  // entries line up with the five scripted tokens.
  const auto entries = g2p.retokenize(g2p.tokenize("$5. `` -", {}));
  std::vector<MTokenPtr> flat;
  for (const auto& e : entries) {
    if (auto* s = std::get_if<MTokenPtr>(&e)) flat.push_back(*s);
    else
      for (const auto& t : std::get<std::vector<MTokenPtr>>(e)) flat.push_back(t);
  }
  ASSERT_EQ(flat.size(), 5u);
  // The dollar sign token speaks nothing itself (rating 4) and hands its symbol to the following
  // number as currency.
  EXPECT_EQ(flat[0]->phonemes, "");
  EXPECT_EQ(flat[0]->_.rating, 4);
  EXPECT_EQ(flat[1]->_.currency, "$");
  EXPECT_EQ(flat[2]->phonemes, ".");
  EXPECT_EQ(flat[2]->_.rating, 4);
  // The plain double backquote becomes a curly opening quote and the dash becomes an em dash, with
  // rating 3.
  EXPECT_EQ(flat[3]->phonemes, "\u201C");
  EXPECT_EQ(flat[4]->phonemes, "\u2014");
  EXPECT_EQ(flat[4]->_.rating, 3);
  // End to end, the currency is spoken with the number and the dollar token adds nothing, so the
  // output begins with the number's reading.
  EXPECT_EQ(g2p.phonemize("$5. `` -").first, "f\u02C8Iv d\u02C8\u0251l\u0259\u0279z. \u201C \u2014");
}

TEST(EnglishG2P, MergeTokens) {
  auto a = std::make_shared<MToken>("ab", platform::TextRange{0, 2}, NLTag::noun, "");
  auto b = std::make_shared<MToken>("CD", platform::TextRange{2, 4}, NLTag::verb, " ");
  a->_.rating = 4;
  b->_.rating = 3;
  a->_.num_flags = "n";
  b->_.num_flags = "an";
  a->phonemes = "x";
  b->_.prespace = true;
  // Text is joined, tag, whitespace and end of range come from the last token, and the lower
  // rating of 4 and 3 wins. The second argument stands in for b's missing phonemes, which gives
  // "x?".
  const auto m = EnglishG2P::mergeTokens({a, b}, std::string("?"));
  EXPECT_EQ(m->text, "abCD");
  EXPECT_EQ(m->tag, NLTag::verb);
  EXPECT_EQ(m->whitespace, " ");
  EXPECT_EQ(m->phonemes, "x?");
  EXPECT_EQ(m->_.rating, 3);
  EXPECT_EQ(m->_.num_flags, "an");
  EXPECT_EQ(m->tokenRange.end, 4u);
  b->_.rating.reset();
  EXPECT_FALSE(EnglishG2P::mergeTokens({a, b}, std::nullopt)->_.rating.has_value());
  EXPECT_FALSE(EnglishG2P::mergeTokens({a, b}, std::nullopt)->phonemes.has_value());
  EXPECT_EQ(EnglishG2P::stressWeight(std::string("AIt\u02A4")), 7);
  // Absent phonemes weigh nothing.
  EXPECT_EQ(EnglishG2P::stressWeight(std::nullopt), 0);
}

TEST(EnglishG2P, ContextFlowsRightToLeft) {
  auto g2p = scripted({{"the", NLTag::determiner}, {"A", NLTag::noun}, {"the", NLTag::determiner},
                       {"cat", NLTag::noun}, {"to", NLTag::particle}, {"the", NLTag::determiner}, {".", NLTag::sentenceTerminator}});
  // Context is computed right to left, so each token sees what follows it: the next word's first
  // sound picks the reading of "the", and a following "to" reaches back to "cat".
  const auto [ps, tokens] = g2p.phonemize("the A the cat to the.");
  // "the" before the vowel of A reads \u00F0i, before cat \u00F0\u0259; "cat" sees futureTo; the last
  // "the" sees a full stop: unknown, \u00F0\u0259.
  EXPECT_EQ(tokens[0]->phonemes, "\u00F0i");
  EXPECT_EQ(tokens[2]->phonemes, "\u00F0\u0259");
  EXPECT_EQ(tokens[4]->phonemes, "t\u0259");
  EXPECT_EQ(tokens[5]->phonemes, "\u00F0\u0259");
  // An upper-case "TO" still sets futureTo, so the match is not sensitive to case.
  const auto ctx = EnglishG2P::tokenContext({true, false}, std::string("\"x"), MToken("TO", {}, NLTag::preposition, ""));
  EXPECT_EQ(ctx.futureVowel, true);  // a plain quote mark decides nothing
  EXPECT_TRUE(ctx.futureTo);
  // A curly opening quote at the start of the next phonemes resets futureVowel to unknown, unlike
  // the plain quote mark above.
  EXPECT_EQ(EnglishG2P::tokenContext({true, false}, std::string("\u201Cx"), MToken("x", {}, NLTag::noun, "")).futureVowel,
            std::nullopt);
}

TEST(EnglishG2P, UnknownWordsGoToTheFallback) {
  auto g2p = scripted({{"zzxq", NLTag::noun}, {"cat-zzxq", NLTag::noun}});
  const auto [ps, tokens] = g2p.phonemize("zzxq cat-zzxq");
  // No lexicon reading exists, so the fallback network's spelling is used with its rating of 1.
  EXPECT_EQ(tokens[0]->phonemes, "h\u025Bl\u02C8O");
  EXPECT_EQ(tokens[0]->_.rating, 1);
  // The group falls back as a whole: first token carries everything.
  EXPECT_EQ(tokens[1]->phonemes, "h\u025Bl\u02C8O");
  // The later tokens in the group add no phonemes, so exactly one space separates the two
  // readings.
  EXPECT_EQ(ps, "h\u025Bl\u02C8O h\u025Bl\u02C8O");
  // Input that is only whitespace gives an empty string, and empty input gives no tokens.
  EXPECT_EQ(tagged().phonemize("   \n").first, "");
  EXPECT_TRUE(tagged().phonemize("").second.empty());
}

TEST(EnglishG2P, GroupsTakeTheLongestKnownSpanAndDemoteStress) {
  // The hyphenated word is one scripted token. The lexicon resolves its longest known parts, and
  // the lighter of the two primary stresses is demoted to secondary.
  auto g2p = scripted({{"cat-dog", NLTag::noun}});
  const auto [ps, tokens] = g2p.phonemize("cat-dog");
  // Both halves carry primary stress: the lighter one is demoted.
  EXPECT_EQ(ps, "k\u02CC\u00E6td\u02C8\u0254\u0261");
  auto junk = scripted({{"cat--", NLTag::noun}});
  // Trailing dashes add nothing to the reading of the known part.
  EXPECT_EQ(junk.phonemize("cat--").first, "k\u02C8\u00E6t");
}

TEST(EnglishG2P, NoFlapOrGlottalStopInTheOutput) {
  auto g2p = scripted({{"waited", NLTag::verb}});
  // The lexicon's own reading of "waited" has a flap (see StemsAndEndings), but the final output
  // carries T in that place.
  EXPECT_EQ(g2p.phonemize("waited").first, "w\u02C8ATᵻd");
}

// With the null-tagger G2P, tags come from context, and each sentence must give the tagged reading
// of the heteronym.
TEST(EnglishG2P, HeteronymsInContextWithTheTagger) {
  const auto g2p = tagged();
  struct Case { const char* text; const char* word; const char* expected; };
  const Case cases[] = {
      {"She will lead the team.", "lead", "l\u02C8id"},
      {"Lead is a heavy metal.", "Lead", "l\u02C8\u025Bd"},
      {"They will record a song.", "record", "\u0279\u0259k\u02C8\u0254\u0279d"},
      {"This record is new.", "record", "\u0279\u02C8\u025Bk\u0259\u0279d"},
      {"We live here.", "live", "l\u02C8\u026Av"},
      {"It is a live show.", "live", "l\u02C8Iv"},
      {"They wind the clock.", "wind", "w\u02C8Ind"},
      {"The wind blows.", "wind", "w\u02C8\u026And"},
      {"Please use this tool.", "use", "j\u02C8uz"},
      {"The use of this tool.", "use", "j\u02C8us"},
      {"Please close the door.", "close", "kl\u02C8Oz"},
      {"She is a close friend.", "close", "kl\u02C8Os"},
      {"They will present the gift.", "present", "p\u0279iz\u02C8\u025Bnt"},
      {"This present is new.", "present", "p\u0279\u02C8\u025Bz\u1D4Ant"},
  };
  for (const auto& c : cases) {
    const auto [ps, tokens] = g2p.phonemize(c.text);
    bool found = false;
    // Every token whose text matches is checked, so a word that occurs twice must get the same
    // reading both times.
    for (const auto& t : tokens)
      if (t->text == c.word) {
        found = true;
        EXPECT_EQ(t->phonemes, c.expected) << c.text;
      }
    EXPECT_TRUE(found) << c.text;
  }
}

TEST(EnglishFallbackNetwork, SpellsItsPlannedPhonemes) {
  const auto& net = *plannedFallback();
  EXPECT_EQ(net.spell(MToken("anything", {}, NLTag::noun, "")), (std::pair<std::string, int>{"h\u025Bl\u02C8O", 1}));
  // Two characters give four ids, so the input is wrapped with one id at each end.
  EXPECT_EQ(net.graphemesToTokens("a?"), (std::vector<std::int64_t>{0, 4, 3, 2}));
  // Cut to what the position tables embed (12 rows: 10 ids).
  EXPECT_EQ(net.graphemesToTokens(std::string(40, 'b')).size(), 10u);
  // A limit of 0 gives nothing, a limit of 1 gives one id, and the three-id output ends in 2 here.
  EXPECT_EQ(net.generate({0, 4, 2}, 0).size(), 0u);
  EXPECT_EQ(net.generate({0, 4, 2}, 1), (std::vector<std::int32_t>{2}));
  const auto three = net.generate({0, 4, 2}, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back(), 2);
  EXPECT_EQ(net.generate(std::vector<std::int64_t>(100, 5), 50).size(), 5u);  // over-long input is cut, not refused
  // None of these ids yields a phoneme, and 99 is past the table, so the result is empty with no
  // exception.
  EXPECT_EQ(net.tokensToPhonemes({0, 1, 2, 3, 99}), "");
}

TEST(EnglishFallbackNetwork, StopIdFirstGivesNothing) {
  // With this fixture the first generated id is the stop id: generation yields nothing and spell
  // returns empty phonemes but still rating 1.
  const sonarel::EnglishFallbackNetwork net(true, g2ptest::sourceDir() / "Tests/Sources/SonarelG2P/Fixtures/bart-eos");
  EXPECT_TRUE(net.generate({0, 4, 2}, 50).empty());
  EXPECT_EQ(net.spell(MToken("word", {}, NLTag::noun, "")), (std::pair<std::string, int>{"", 1}));
}

TEST(EnglishFallbackNetwork, LoadErrors) {
  const auto dir = std::filesystem::temp_directory_path() / "g2p-bart-test";
  // Clearing the directory first keeps leftovers from an earlier run from satisfying a load.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  try {
    sonarel::EnglishFallbackNetwork(false, dir);
    FAIL();
  } catch (const sonarel::FallbackLoadError& e) {
    // The config is checked before the weights, and each message carries the directory path.
    EXPECT_EQ(std::string(e.what()), "BART G2P config not found at " + dir.string());
  }
  const auto fixture = g2ptest::sourceDir() / "Tests/Sources/SonarelG2P/Fixtures/bart";
  std::filesystem::copy_file(fixture / "us_bart_config.json", dir / "us_bart_config.json");
  try {
    sonarel::EnglishFallbackNetwork(true, dir);  // British falls back to the American files
    FAIL();
  } catch (const sonarel::FallbackLoadError& e) {
    EXPECT_EQ(std::string(e.what()), "BART G2P weights not found at " + dir.string());
  }
  std::filesystem::copy_file(fixture / "us_bart.safetensors", dir / "us_bart.safetensors");
  // With both American files present, the British request loads.
  EXPECT_NO_THROW(sonarel::EnglishFallbackNetwork(true, dir));
  // A truncated weights file is refused as not found, never read past its end.
  std::filesystem::resize_file(dir / "us_bart.safetensors", 100);
  // After truncation to 100 bytes, loading throws FallbackLoadError instead of reading garbage.
  EXPECT_THROW(sonarel::EnglishFallbackNetwork(false, dir), sonarel::FallbackLoadError);
  std::filesystem::remove_all(dir);
  const auto cfg = sonarel::BARTConfig::decode("{\"d_model\": 4}");
  // A config missing required fields decodes to nullopt rather than to partial values.
  EXPECT_FALSE(cfg.has_value());
  const auto full = plannedFallback()->configuration();
  // An encode and decode round trip keeps the phoneme characters and the vocabulary size.
  const auto again = sonarel::BARTConfig::decode(full.encode());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->phonemeChars, full.phonemeChars);
  EXPECT_EQ(again->vocabSize, full.vocabSize);
}

}  // namespace

namespace {

TEST(EnglishG2P, MixedGroupsGetSpacesOnlyBetweenSpokenParts) {
  auto g2p = scripted({{"21st", NLTag::number}, {"cat", NLTag::noun}});
  // The ordinal is spoken as two words and then the noun, each part separated by one space.
  EXPECT_EQ(g2p.phonemize("21st cat").first, "tw\u02C8\u025Bnti f\u02C8\u025C\u0279st k\u02C8\u00E6t");
}

}  // namespace

#include <thread>

namespace {

TEST(EnglishG2P, ConcurrentPhonemizeGivesTheSameResult) {
  const auto g2p = tagged();
  // The text mixes heteronyms, a number and an unknown word, so the lexicon, the context logic and
  // the fallback network all run.
  const std::string text = "She will record a live show in 1984, close to the wind. Zzxq!";
  const std::string expected = g2p.phonemize(text).first;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot in same, so no lock is needed, and the slots are read
  // only after every thread has been joined.
  std::vector<int> same(4, 0);
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (int r = 0; r < 20; ++r) same[k] += g2p.phonemize(text).first == expected;
    });
  for (auto& t : threads) t.join();
  for (int s : same) EXPECT_EQ(s, 20);
}

TEST(Lexicon, MissingOrEmptyFilesLogOneWarning) {
  testing::internal::CaptureStderr();
  const sonarel::Lexicon missing(false, "/nonexistent/g2p");
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  // Counts every "warning:" occurrence, moving one byte past each hit. Both missing files must be
  // named inside that single warning.
  for (std::size_t p = log.find("warning:"); p != std::string::npos; p = log.find("warning:", p + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find("us_gold.json is missing"), std::string::npos);
  EXPECT_NE(log.find("us_silver.json is missing"), std::string::npos);
}

}  // namespace
