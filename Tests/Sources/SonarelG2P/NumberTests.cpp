/*
 * Checks English number reading at two levels: EnglishNum2Word's spelled-out cardinals, ordinals,
 * years and decimals, then Lexicon's number predicates and getNumber phoneme readings. Expected
 * phonemes are never written out. say() builds them by looking up each word in the same fixture
 * lexicon, so the tests check which words are chosen and how they are joined, not the
 * pronunciations themselves.
 */
#include <gtest/gtest.h>

#include "Sources/SonarelG2P/EnglishNum2Word.h"
#include "Sources/SonarelG2P/Lexicon.h"
#include "Tests/Sources/SonarelG2P/TestSupport.h"

namespace {

using sonarel::EnglishNum2Word;
using sonarel::Lexicon;

// A function-local static, so the fixture lexicon is loaded once on first use and shared by every
// test here.
const Lexicon& lex() {
  static const Lexicon l(false, g2ptest::fixtureLexicon());
  return l;
}

// The phonemes of a sequence of words, looked up one by one and joined by spaces.
std::string say(std::initializer_list<const char*> words) {
  std::string out;
  for (const char* w : words) {
    const auto r = lex().lookup(w, std::nullopt, std::string_view(w) == "point" ? std::optional<double>(-2) : std::nullopt, nullptr);
    if (!out.empty()) out += ' ';
    // A word with no reading adds "?" instead of vanishing, so a gap in the fixture changes the
    // expected string rather than silently shortening it.
    out += r.phoneme.value_or("?");
  }
  return out;
}

TEST(EnglishNum2Word, Tables) {
  const EnglishNum2Word n;
  const std::pair<std::int64_t, const char*> cardinals[] = {
      {0, "zero"}, {20, "twenty"}, {25, "twenty-five"}, {30, "thirty"}, {101, "one hundred and one"},
      {1000, "one thousand"}, {1001, "one thousand, one"}, {1000000, "one million"},
      {1234567, "one million, two hundred and thirty-four thousand, five hundred and sixty-seven"},
      {-7, "minus seven"}, {INT64_MAX, "nine quintillion, two hundred and twenty-three quadrillion, three hundred and "
                                       "seventy-two trillion, thirty-six billion, eight hundred and fifty-four million, "
                                       "seven hundred and seventy-five thousand, eight hundred and seven"}};
  for (const auto& [v, w] : cardinals) EXPECT_EQ(n.toCardinal(v), w);
  // INT64_MIN cannot be negated within int64, so only its opening is compared: minus, then the
  // start of the INT64_MAX reading.
  EXPECT_EQ(n.toCardinal(INT64_MIN).substr(0, 20), "minus nine quintilli");
  // Ordinals keep the lower-case cardinal before the last word and capitalise the ordinal word: 21
  // gives "twenty-First" and 100 gives "one Hundredth". 0 gives an empty string.
  const std::pair<std::int64_t, const char*> ordinals[] = {
      {0, ""}, {1, "First"}, {3, "Third"}, {12, "Twelfth"}, {20, "Twentieth"}, {21, "twenty-First"},
      {40, "Fortieth"}, {100, "one Hundredth"}};
  for (const auto& [v, w] : ordinals) EXPECT_EQ(n.toOrdinal(v), w);
  // Four-digit years read as two pairs (1984, 2024, 1010) and say "oh" for a zero tens digit
  // (1905). 1900 keeps "hundred", while 2000, 2005 and 1005 use the thousands form. 12000 and 99
  // read as plain cardinals, and -44 reads its magnitude followed by BC.
  const std::pair<std::int64_t, const char*> years[] = {
      {1984, "nineteen eighty-four"}, {1905, "nineteen oh-five"}, {1900, "nineteen hundred"},
      {2005, "two thousand, five"}, {2024, "twenty twenty-four"}, {2000, "two thousand"}, {12000, "twelve thousand"},
      {99, "ninety-nine"}, {-44, "forty-four BC"}, {1010, "ten ten"}, {1005, "one thousand, five"}};
  for (const auto& [v, w] : years) EXPECT_EQ(n.toYear(v), w);
  // The integer part reads as a cardinal, then each fractional digit singly after "point". A whole
  // value such as 7.0 has no point, and 1e-7 spells out all six zeros before the one.
  EXPECT_EQ(n.toDecimal(7.0), "seven");
  EXPECT_EQ(n.toDecimal(3.14), "three point one four");
  EXPECT_EQ(n.toDecimal(0.05), "zero point zero five");
  EXPECT_EQ(n.toDecimal(2.5), "two point five");
  EXPECT_EQ(n.toDecimal(1e-7), "zero point zero zero zero zero zero zero one");
}

// isNumber accepts an ordinal or plural suffix but not "km", and its second argument decides
// whether a leading minus is allowed. isCurrency accepts "5.000" but not "5.505", and rejects a
// bare point or two points.
TEST(Lexicon, NumberPredicates) {
  EXPECT_TRUE(Lexicon::isNumber("21st", true));
  EXPECT_TRUE(Lexicon::isNumber("1990s", true));
  EXPECT_TRUE(Lexicon::isNumber("-5", true));
  EXPECT_FALSE(Lexicon::isNumber("-5", false));
  EXPECT_FALSE(Lexicon::isNumber("abc", true));
  EXPECT_FALSE(Lexicon::isNumber("5km", true));
  EXPECT_TRUE(Lexicon::isCurrency("5"));
  EXPECT_TRUE(Lexicon::isCurrency("5.50"));
  EXPECT_TRUE(Lexicon::isCurrency("5.000"));
  EXPECT_FALSE(Lexicon::isCurrency("5.505"));
  EXPECT_FALSE(Lexicon::isCurrency("1.2.3"));
  EXPECT_FALSE(Lexicon::isCurrency("."));
}

struct NumberCase {
  const char* word;
  const char* currency;
  bool head;
  const char* flags;
  std::string expected;  // "" for no reading
};

// Plural units append a suffix phoneme to the singular lexicon reading, so "1" with "$" stays
// singular. With a currency, 1984 reads as a cardinal rather than a year, 0.50 reads cents only,
// and 5.00 reads no cents.
TEST(Lexicon, NumberReadings) {
  const std::string dollars = say({"dollar"}) + "z";
  const std::string cents = say({"cent"}) + "s";
  const std::string pounds = say({"pound"}) + "z";
  // With head false, 305 reads three O five, 350 three fifty and 300 three hundred, while 0123 and
  // 12345 read digit by digit. The flags "a", "n" and "&" change how 100 and 101 are joined, and
  // the unit in "5km" is dropped. A twenty-digit integer that does not parse still reads digit by
  // digit when head is false.
  const NumberCase cases[] = {
      {"21st", nullptr, true, "", say({"twenty", "first"})},
      {"1984", nullptr, true, "", say({"nineteen", "eighty", "four"})},
      {"2005", nullptr, true, "", say({"two", "thousand", "five"})},
      {"1905", nullptr, true, "", say({"nineteen", "oh", "five"})},
      {"1984", "$", true, "", say({"one", "thousand", "nine", "hundred", "eighty", "four"}) + " " + dollars},
      {"1", "$", true, "", say({"one", "dollar"})},
      {"0.50", "$", true, "", say({"fifty"}) + " " + cents},
      {"5.00", "$", true, "", say({"five"}) + " " + dollars},
      {"2.50", "\u00A3", true, "", say({"two"}) + " " + pounds + " " + say({"and", "fifty", "pence"})},
      {"-5", nullptr, true, "", say({"minus", "five"})},
      {"305", nullptr, false, "", say({"three"}) + " O " + say({"five"})},
      {"350", nullptr, false, "", say({"three", "fifty"})},
      {"300", nullptr, false, "", say({"three", "hundred"})},
      {"0123", nullptr, false, "", say({"zero", "one", "two", "three"})},
      {"12345", nullptr, false, "", say({"one", "two", "three", "four", "five"})},
      {"3.14", nullptr, true, "", say({"three", "point", "one", "four"})},
      {".5", nullptr, true, "", say({"point", "five"})},
      {"1.2.3", nullptr, true, "", say({"one", "two", "three"})},
      {"1990s", nullptr, true, "", say({"nineteen", "ninety"}) + "z"},
      {"100", nullptr, true, "a", "\u0259 " + say({"hundred"})},
      {"101", nullptr, true, "n", say({"one", "hundred"}) + "\u0259n " + say({"one"})},
      {"101", nullptr, true, "&", say({"one", "hundred", "and", "one"})},
      {"5km", nullptr, true, "", say({"five"})},
      // Integer parts beyond 64 bits do not parse: no reading, never an overflow.
      {"100000000000000000000.5", nullptr, true, "", ""},
      {"100000000000000000000", nullptr, true, "", ""},
      {"100000000000000000000", "$", true, "", ""},
      {"99999999999999999999", nullptr, false, "", say({"nine"}) + std::string(" ") + say({"nine"}) + " " +
                                                       say({"nine", "nine", "nine", "nine", "nine", "nine", "nine", "nine",
                                                            "nine", "nine", "nine", "nine", "nine", "nine", "nine", "nine",
                                                            "nine", "nine"})},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> currency = c.currency ? std::optional<std::string>(c.currency) : std::nullopt;
    const auto r = lex().getNumber(c.word, currency, c.head, c.flags);
    EXPECT_EQ(r.phoneme.value_or(""), c.expected) << c.word << " " << (c.currency ? c.currency : "");
    // Each reading here must carry a rating of at least 3, and each missing reading must carry no
    // rating at all.
    if (!c.expected.empty()) EXPECT_GE(r.rating.value_or(0), 3) << c.word;
    else EXPECT_FALSE(r.rating.has_value()) << c.word;
  }
}

}  // namespace
