/*
 * Tests the lexicon and the Penn tag mapping: tag conversion from a tag and a word, loading gold
 * and silver dictionaries with case variants, stress editing, context-dependent special readings,
 * lookup with name spelling, suffix stemming and the order transcribe tries these in. Most tests
 * read one American lexicon loaded once through lex(); British instances are built locally where
 * the variant matters. Broken and missing dictionary files are checked to load as empty without
 * throwing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sources/SonarelG2P/Lexicon.h"
#include "Sources/SonarelG2P/PennTags.h"
#include "Tests/Sources/SonarelG2P/TestSupport.h"

namespace {

using platform::NLTag;
using sonarel::Lexicon;
using sonarel::MToken;
using sonarel::TokenContext;

const Lexicon& lex() {
  static const Lexicon l(false, g2ptest::fixtureLexicon());
  return l;
}

// Builds a token with no text range and the given tag, marks it head unless asked otherwise, and
// returns only the phoneme part of transcribe's result.
std::optional<std::string> word(const std::string& w, std::optional<NLTag> tag = std::nullopt, TokenContext ctx = {},
                                bool head = true) {
  MToken t(w, {}, tag, "");
  t._.is_head = head;
  return lex().transcribe(t, ctx).phoneme;
}

TEST(PennTags, ConversionTable) {
  struct Case { NLTag tag; const char* word; const char* penn; };
  // The word refines the tag: verb suffixes pick VBG, VBZ or VBD, and a capital on a plural noun
  // gives NNPS. "bus" counts as plural while "boss" does not, punctuation is trimmed before
  // matching, and a dash tag maps to FW.
  const Case cases[] = {
      {NLTag::verb, "is", "VB"}, {NLTag::verb, "was", "VB"}, {NLTag::verb, "Running", "VBG"},
      {NLTag::verb, "does", "VBZ"}, {NLTag::verb, "walked", "VBD"}, {NLTag::noun, "Dogs", "NNPS"},
      {NLTag::noun, "dogs", "NNS"}, {NLTag::noun, "boss", "NN"}, {NLTag::noun, "bus", "NNS"},
      {NLTag::noun, "Paris", "NNPS"}, {NLTag::noun, "US", "NNP"}, {NLTag::punctuation, " , ", ","},
      {NLTag::punctuation, "...", "."}, {NLTag::sentenceTerminator, "\u2014", ":"}, {NLTag::pronoun, "Whose", "WP$"},
      {NLTag::pronoun, "Their", "PRP$"}, {NLTag::pronoun, "them", "PRP"}, {NLTag::determiner, "that", "DT"},
      {NLTag::conjunction, "that", "IN"}, {NLTag::dash, "anything", "FW"}, {NLTag::adverb, "how", "WRB"},
      {NLTag::adjective, "faster", "JJR"}, {NLTag::particle, "to", "TO"}, {NLTag::whitespace, " ", "XX"},
      {NLTag::placeName, "Oslo", "NNP"}, {NLTag::openQuote, "\"", "``"},
  };
  for (const auto& c : cases) EXPECT_EQ(sonarel::pennTag(c.tag, std::string_view(c.word)), c.penn) << c.word;
  // With no word, the noun maps to plain NN.
  EXPECT_EQ(sonarel::pennTag(NLTag::noun, std::nullopt), "NN");
  // Needs the pronoun tag and matches "Themselves" despite its capital; "who" is a pronoun but not
  // a personal one.
  EXPECT_TRUE(sonarel::isPersonalPronoun(NLTag::pronoun, "Themselves"));
  EXPECT_FALSE(sonarel::isPersonalPronoun(NLTag::noun, "it"));
  EXPECT_FALSE(sonarel::isPersonalPronoun(NLTag::pronoun, "who"));
}

TEST(Lexicon, LoadingGrowsCaseVariantsAndFallsBackToAmericanFiles) {
  // The British lexicon built from the same directory has as many gold entries as the American
  // one.
  const Lexicon gb(true, g2ptest::fixtureLexicon());
  EXPECT_EQ(gb.golds().size(), lex().golds().size());
  EXPECT_FALSE(gb.golds().empty());
  const auto& g = lex().golds();
  // Loading adds the lower-case form of a capitalised entry, so both spellings resolve.
  EXPECT_TRUE(g.count("Paris") && g.count("paris"));
  EXPECT_EQ(g.at("Read").text, "\u0279\u02C8id");          // own value kept
  EXPECT_EQ(g.at("read").kind, sonarel::LexiconValue::Kind::table);
  EXPECT_FALSE(g.count("Iphone") || g.count("iphone"));  // neither lower nor capitalised
  EXPECT_TRUE(lex().silvers().count("Kokoro"));
  EXPECT_EQ(g.count("A"), 1u);  // the letter name, no variant of "a"
  EXPECT_EQ(g.at("a").text, "\u0250");

  const auto dir = std::filesystem::temp_directory_path() / "g2p-lexicon-test";
  std::filesystem::create_directories(dir);
  // A gold file that is a JSON array and a silver file cut off mid-object both load as empty
  // dictionaries.
  std::ofstream(dir / "us_gold.json") << "[1, 2]";
  std::ofstream(dir / "us_silver.json") << "{\"x\": ";
  const Lexicon broken(false, dir);
  EXPECT_TRUE(broken.golds().empty());
  EXPECT_TRUE(broken.silvers().empty());
  // A missing directory also gives empty dictionaries instead of an error.
  const Lexicon missing(false, dir / "absent");
  EXPECT_TRUE(missing.golds().empty());
  // Fixed readings that need no dictionary still work.
  MToken the("the", {}, NLTag::determiner, "");
  EXPECT_EQ(missing.transcribe(the, {}).phoneme, "\u00F0\u0259");
  std::filesystem::remove_all(dir);
}

TEST(Lexicon, ApplyStress) {
  struct Case { const char* in; std::optional<double> stress; const char* out; };
  // As asserted: nullopt stress leaves the text unchanged, and 2 inserts a primary mark before the
  // first vowel. Negative values remove primaries, with -1 keeping one secondary in the place of
  // the primary and -2 keeping none. 0 turns a primary into a secondary, 0.5 adds a secondary to
  // an unmarked word, and 1 raises a secondary to primary.
  const Case cases[] = {
      {"k\u02C8\u00E6t", std::nullopt, "k\u02C8\u00E6t"},
      {"skat", 2.0, "sk\u02C8at"},                          // inserted before the first vowel
      {"\u02C8ab\u02CCa", -1.0, "\u02CCaba"},                 // one secondary where the primary was
      {"\u02C8ab\u02CCa", -2.0, "aba"},
      {"k\u02C8\u00E6t", 0.0, "k\u02CC\u00E6t"},
      {"kat", 0.5, "k\u02CCat"},
      {"k\u02CCat", 1.0, "k\u02C8at"},
      {"k\u02CCat", 0.5, "k\u02CCat"},
      {"kat", 0.7, "kat"},
      {"pst", 2.0, "pst"},                                  // no vowel
      {"k\u02C8at", -0.5, "k\u02CCat"},
      {"k\u02CCat", -0.5, "k\u02CCat"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lexicon::applyStress(std::string(c.in), c.stress), c.out) << c.in;
  // Absent phonemes stay absent whatever the stress.
  EXPECT_EQ(Lexicon::applyStress(std::nullopt, 1.0), std::nullopt);
}

TEST(Lexicon, SpecialCasesAndContext) {
  // The fields are futureVowel then futureTo, so unknown leaves both unset.
  TokenContext vowel{true, false}, consonant{false, false}, unknown{};
  const Lexicon& l = lex();
  EXPECT_EQ(l.getSpecialCase("a", NLTag::determiner, std::nullopt, unknown).phoneme, "\u0250");
  EXPECT_EQ(l.getSpecialCase("A", std::nullopt, std::nullopt, unknown).phoneme, "\u02C8A");
  EXPECT_EQ(l.getSpecialCase("the", NLTag::determiner, std::nullopt, vowel).phoneme, "\u00F0i");
  EXPECT_EQ(l.getSpecialCase("the", NLTag::determiner, std::nullopt, unknown).phoneme, "\u00F0\u0259");
  // With nothing known about the next word, "to" gets its plain reading and rating 4; a known
  // consonant or vowel picks the other two readings.
  const auto to = l.getSpecialCase("to", NLTag::particle, std::nullopt, unknown);
  EXPECT_EQ(to.phoneme, "to");
  EXPECT_EQ(to.rating, 4);
  EXPECT_EQ(l.getSpecialCase("to", NLTag::particle, std::nullopt, consonant).phoneme, "t\u0259");
  EXPECT_EQ(l.getSpecialCase("to", NLTag::particle, std::nullopt, vowel).phoneme, "t\u028A");
  EXPECT_EQ(l.getSpecialCase("in", NLTag::preposition, std::nullopt, consonant).phoneme, "\u026An");
  EXPECT_EQ(l.getSpecialCase("in", NLTag::preposition, std::nullopt, unknown).phoneme, "\u02C8\u026An");
  EXPECT_EQ(l.getSpecialCase("I", NLTag::pronoun, std::nullopt, unknown).phoneme, "\u02CCI");
  EXPECT_EQ(l.getSpecialCase("U.S.", NLTag::noun, std::nullopt, unknown).phoneme, "j\u02CCu\u02C8\u025Bs");
  // Dotted abbreviations get a reading, but dotted text that is not one, or a decimal number, gets
  // none.
  EXPECT_TRUE(l.getSpecialCase("e.g.", std::nullopt, std::nullopt, unknown).phoneme.has_value());
  EXPECT_FALSE(l.getSpecialCase("abc.def", std::nullopt, std::nullopt, unknown).phoneme.has_value());
  EXPECT_FALSE(l.getSpecialCase("3.14", std::nullopt, std::nullopt, unknown).phoneme.has_value());
  EXPECT_EQ(l.getSpecialCase("%", std::nullopt, std::nullopt, unknown).phoneme, "p\u0259\u0279s\u02C8\u025Bnt");
  EXPECT_EQ(l.getSpecialCase(".", NLTag::punctuation, std::nullopt, unknown).phoneme, "d\u02CC\u0251t");
  EXPECT_EQ(l.getSpecialCase("vs.", NLTag::preposition, std::nullopt, unknown).phoneme, "v\u02C8\u025C\u0279s\u0259s");
  // A following "to" switches "used" to its other reading.
  EXPECT_EQ(l.getSpecialCase("used", NLTag::verb, std::nullopt, {std::nullopt, true}).phoneme, "j\u02C8ust");
  EXPECT_EQ(l.getSpecialCase("used", NLTag::verb, std::nullopt, unknown).phoneme, "j\u02C8uzd");
}

TEST(Lexicon, LookupTablesProperNamesAndSpelling) {
  const Lexicon& l = lex();
  TokenContext known{false, false};
  // The noun tag picks the noun row of the table for "lead".
  EXPECT_EQ(l.lookup("lead", NLTag::noun, std::nullopt, &known).phoneme, "l\u02C8\u025Bd");
  EXPECT_EQ(l.lookup("lead", NLTag::preposition, std::nullopt, &known).phoneme, "l\u02C8id");  // DEFAULT
  TokenContext unknown{};
  EXPECT_EQ(l.lookup("'tis", NLTag::noun, std::nullopt, &unknown).phoneme, "t\u026Az");  // "None" entry
  // With no context at all, a gold entry is still returned.
  EXPECT_EQ(l.lookup("nil", std::nullopt, std::nullopt, nullptr).phoneme, "\u02CC\u025Bn\u02CCI\u02C8\u025Bl");
  // All capitals: the lower-case gold entry; as a name only with a primary mark, else spelled out.
  EXPECT_EQ(l.lookup("HELLO", std::nullopt, std::nullopt, nullptr).phoneme, "h\u0259l\u02C8O");
  EXPECT_EQ(l.lookup("HELLO", NLTag::personalName, std::nullopt, nullptr).phoneme, "h\u0259l\u02C8O");
  EXPECT_EQ(l.lookup("AND", NLTag::organizationName, std::nullopt, nullptr).phoneme, "\u02CCA\u02CC\u025Bnd\u02C8i");
  // An all-capital name is spelled letter by letter with rating 3; digits give an empty reading
  // rather than nullopt.
  const auto nnp = l.getNNP("NASA");
  EXPECT_EQ(nnp.rating, 3);
  EXPECT_EQ(nnp.phoneme, "\u02CC\u025Bn\u02CCA\u02CC\u025Bs\u02C8A");
  EXPECT_EQ(l.getNNP("123").phoneme, "");
  // All-capital and single-letter words count as known, while mixed case and non-ASCII letters do
  // not.
  EXPECT_TRUE(l.isKnown("XYZ"));
  EXPECT_TRUE(l.isKnown("q"));
  EXPECT_FALSE(l.isKnown("Xyz"));
  EXPECT_FALSE(l.isKnown("caf\u00E9"));
  // No tag maps to "XX"; otherwise the parent tag groups the fine tags, as ADV and VERB show.
  EXPECT_EQ(Lexicon::getParentTag(std::nullopt, "x"), "XX");
  EXPECT_EQ(Lexicon::getParentTag(NLTag::adverb, "fast"), "ADV");
  EXPECT_EQ(Lexicon::getParentTag(NLTag::verb, "runs"), "VERB");
}

TEST(Lexicon, StemsAndEndings) {
  const Lexicon& l = lex();
  const Lexicon gb(true, g2ptest::fixtureLexicon());
  // The suffix is stripped and the stem looked up, and its ending is then voiced or unvoiced to
  // match. The British and American lexicons differ in the vowel of the added syllable. "glass" is
  // not taken as a plural and gets no reading.
  EXPECT_EQ(l.stem_s("dogs", std::nullopt, std::nullopt, nullptr).phoneme, "d\u02C8\u0254\u0261z");
  EXPECT_EQ(l.stem_s("buses", std::nullopt, std::nullopt, nullptr).phoneme, "b\u02C8\u028Cs\u1D7Bz");
  EXPECT_EQ(gb.stem_s("buses", std::nullopt, std::nullopt, nullptr).phoneme, "b\u02C8\u028Cs\u026Az");
  EXPECT_EQ(l.stem_s("flies", std::nullopt, std::nullopt, nullptr).phoneme, "fl\u02C8Iz");
  EXPECT_EQ(l.stem_s("rests", std::nullopt, std::nullopt, nullptr).phoneme, "\u0279\u02C8\u025Bsts");
  EXPECT_FALSE(l.stem_s("glass", std::nullopt, std::nullopt, nullptr).phoneme);
  // The American -ed form keeps the flap the stem produces.
  EXPECT_EQ(l.stem_ed("waited", std::nullopt, std::nullopt, nullptr).phoneme, "w\u02C8A\u027E\u1D7Bd");
  EXPECT_EQ(l.stem_ed("wanted", std::nullopt, std::nullopt, nullptr).phoneme, "w\u02C8\u0251nt\u1D7Bd");
  EXPECT_EQ(gb.stem_ed("wanted", std::nullopt, std::nullopt, nullptr).phoneme, "w\u02C8\u0251nt\u026Ad");
  EXPECT_EQ(l.stem_ed("kissed", std::nullopt, std::nullopt, nullptr).phoneme, "k\u02C8\u026Ast");
  EXPECT_EQ(l.stem_ed("played", std::nullopt, std::nullopt, nullptr).phoneme, "pl\u02C8Ad");
  EXPECT_EQ(l.stem_ing("running", std::nullopt, std::nullopt, nullptr).phoneme, "\u0279\u02C8\u028Cn\u026A\u014B");
  EXPECT_EQ(l.stem_ing("waiting", std::nullopt, std::nullopt, nullptr).phoneme, "w\u02C8A\u027E\u026A\u014B");
  // "sofaing" gets a reading from the American lexicon but none from the British one.
  EXPECT_FALSE(gb.stem_ing("sofaing", std::nullopt, std::nullopt, nullptr).phoneme);
  EXPECT_EQ(l.stem_ing("sofaing", std::nullopt, std::nullopt, nullptr).phoneme, "s\u02C8Of\u0259\u026A\u014B");
}

TEST(Lexicon, TranscriptionOrder) {
  // Case is folded before lookup, so all-capital HELLO reads like Hello.
  EXPECT_EQ(word("Hello"), "h\u0259l\u02C8O");
  EXPECT_EQ(word("HELLO"), "h\u0259l\u02C8O");
  // A curly apostrophe is accepted in place of a straight one.
  EXPECT_EQ(word("\u2019Tis", std::nullopt, {false, false}), "t\u02C8\u026Az");
  // A trailing possessive apostrophe is dropped before lookup.
  EXPECT_EQ(word("dogs'"), "d\u02C8\u0254\u0261z");
  // An unknown all-capital word is spelled letter by letter.
  EXPECT_EQ(word("XQZ"), "\u02CC\u025Bkskj\u02CCuz\u02C8i");
  // A short place name not in the lexicon is not lower-cased: spelled out.
  EXPECT_EQ(word("Zebra", NLTag::placeName), "z\u02C8ib\u0279\u0259");
  // An unknown lower-case word gets no lexicon reading; transcribe returns nullopt.
  EXPECT_EQ(word("zzzq"), std::nullopt);
  // Full-width digits read as ASCII ones.
  EXPECT_EQ(word("\uFF12\uFF11"), "tw\u02C8\u025Bnti w\u02C8\u028Cn");
  MToken money("5", {}, NLTag::number, "");
  // A number that carries a currency symbol is read with the currency word after it.
  money._.currency = "$";
  EXPECT_EQ(lex().transcribe(money, {}).phoneme, "f\u02C8Iv d\u02C8\u0251l\u0259\u0279z");
}

}  // namespace
