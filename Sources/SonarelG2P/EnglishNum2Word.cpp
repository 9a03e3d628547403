/*
 * Turns integers and doubles into English words. The constructor fills the word tables once.
 * cardinal recurses through them: words up to 99, then hundreds, then the largest scale word that
 * fits. toOrdinal, toDecimal and toYear all build on toCardinal's text, by rewriting its last
 * word, by adding digit words after "point", or by splitting a year into two halves.
 */
#include "Sources/SonarelG2P/EnglishNum2Word.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Sources/SonarelG2P/Detail/TextUtil.h"

namespace sonarel {

EnglishNum2Word::EnglishNum2Word() {
  // Only the tens from thirty up and the two scale words are listed; twenty has no entry, so
  // cardinal handles the twenties itself.
  midNumWords_ = {{1000, "thousand"}, {100, "hundred"}, {90, "ninety"}, {80, "eighty"}, {70, "seventy"},
                  {60, "sixty"}, {50, "fifty"}, {40, "forty"}, {30, "thirty"}};
  // Ordered from twenty down to zero, so lowNumWords_[20 - n] is the word for n; for 7 the index
  // is 13, "seven".
  lowNumWords_ = {"twenty", "nineteen", "eighteen", "seventeen", "sixteen", "fifteen", "fourteen",
                  "thirteen", "twelve", "eleven", "ten", "nine", "eight", "seven",
                  "six", "five", "four", "three", "two", "one", "zero"};
  // Last words that do not take the plain "th" ending; every other last word goes through the
  // suffix rule in toOrdinal.
  ords_ = {{"one", "first"}, {"two", "second"}, {"three", "third"}, {"four", "fourth"},
           {"five", "fifth"}, {"six", "sixth"}, {"seven", "seventh"}, {"eight", "eighth"},
           {"nine", "ninth"}, {"ten", "tenth"}, {"eleven", "eleventh"}, {"twelve", "twelfth"}};
  // Powers 10^6, 10^9, ... that fit a signed 64-bit integer.
  const char* prefixes[] = {"m", "b", "tr", "quadr", "quint", "sext", "sept", "oct", "non", "dec"};
  std::uint64_t power = 1000000;
  for (const char* p : prefixes) {
    cards_.emplace_back(power, std::string(p) + "illion");
    // The loop stops once another multiply could pass the signed 64-bit maximum. 10^15 is below
    // max/1000, so power grows to 10^18, which is added as "quintillion" and then ends the loop.
    // That leaves five entries, million through quintillion.
    if (power > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000) break;
    power *= 1000;
  }
}

std::string EnglishNum2Word::cardinal(std::uint64_t n) const {
  if (n <= 20) return lowNumWords_[20 - n];
  if (n <= 99) {
    const std::uint64_t unit = n % 10;
    std::string tens;
    for (const auto& [v, w] : midNumWords_)
      if (static_cast<std::uint64_t>(v) == n - unit) tens = w;
    // The twenties find no tens word above. So 27 gives unit 7, tens "twenty" and "twenty-seven",
    // while 40 returns just "forty".
    if (n < 30) tens = "twenty";
    return unit == 0 ? tens : tens + "-" + lowNumWords_[20 - unit];
  }
  if (n <= 999) {
    std::string s = cardinal(n / 100) + " hundred";
    // 305 gives "three hundred and five"; 300 stops at "three hundred".
    if (n % 100 != 0) s += " and " + cardinal(n % 100);
    return s;
  }
  std::uint64_t unit = 1000;
  std::string word = "thousand";
  // Because cards_ ascends, the last power not above n wins, and below a million the defaults keep
  // "thousand". 2,500,000 becomes "two million, five hundred thousand"; 1234 becomes "one
  // thousand, two hundred and thirty-four".
  for (const auto& [p, w] : cards_)
    if (p <= n) {
      unit = p;
      word = w;
    }
  std::string s = cardinal(n / unit) + " " + word;
  if (n % unit != 0) s += ", " + cardinal(n % unit);
  return s;
}

std::string EnglishNum2Word::toCardinal(std::int64_t n) const {
  // Negating n + 1 and adding one back keeps the minimum 64-bit value from overflowing; -5 becomes
  // 4 + 1 = 5, read as "minus five".
  if (n < 0) return negWord_ + cardinal(static_cast<std::uint64_t>(-(n + 1)) + 1);
  return cardinal(static_cast<std::uint64_t>(n));
}

std::string EnglishNum2Word::toOrdinal(std::int64_t n) const {
  // Zero and negatives have no ordinal and give an empty string.
  if (n < 1) return {};
  std::string text = toCardinal(n);
  const std::size_t lastSpace = text.rfind(' ');
  const std::string head = lastSpace == std::string::npos ? std::string() : text.substr(0, lastSpace + 1);
  std::string word = lastSpace == std::string::npos ? text : text.substr(lastSpace + 1);
  const std::size_t lastDash = word.rfind('-');
  const std::string wordHead = lastDash == std::string::npos ? std::string() : word.substr(0, lastDash + 1);
  std::string piece = detail::lower(lastDash == std::string::npos ? word : word.substr(lastDash + 1));
  // Only the word after the last space and hyphen changes. For 21, "twenty-one" splits into
  // "twenty-" and "one", which maps to "first". For 20 there is no table entry, so "twenty"
  // becomes "twentie" plus "th".
  bool done = false;
  for (const auto& [k, v] : ords_)
    if (k == piece) {
      piece = v;
      done = true;
    }
  if (!done) {
    if (detail::endsWith(piece, "y")) piece = piece.substr(0, piece.size() - 1) + "ie";
    piece += "th";
  }
  piece = detail::capitalized(piece);
  return head + wordHead + piece;
}

std::string EnglishNum2Word::toDecimal(double d) const {
  if (!std::isfinite(d)) return {};
  const double ip = std::trunc(d);
  // Non-finite values, and values whose integer part would not fit the int64 cast, return an empty
  // string.
  if (std::fabs(ip) >= 9.2e18) return {};
  const auto i = static_cast<std::int64_t>(ip);
  // Whole values such as 3.0 read as a plain cardinal.
  if (d == ip) return toCardinal(i);
  char buf[400];
  // With no precision given, to_chars writes the shortest fixed text that reads back as d.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t dot = text.find('.');
  std::string s = toCardinal(i) + " " + pointWord_;
  if (dot == std::string_view::npos) return toCardinal(i);
  // Each fraction digit becomes its own word, so 3.25 reads "three point two five".
  for (char c : text.substr(dot + 1)) {
    s += ' ';
    s += lowNumWords_[20 - static_cast<std::size_t>(c >= '0' && c <= '9' ? c - '0' : 0)];
  }
  return s;
}

std::string EnglishNum2Word::toYear(std::int64_t n, const std::string* suffix) const {
  bool bc = false;
  if (n < 0) {
    // The minimum int64 has no positive counterpart, so it is read as the maximum.
    n = n == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -n;
    // A negative year gets "BC" only when no suffix pointer is passed; any passed suffix, even an
    // empty one, suppresses it.
    bc = suffix == nullptr;
  }
  std::string text;
  // Some years are read whole: those below 100 or above 9999, and those like 2000 or 2005 whose
  // hundreds digit is 0 and whose last two digits are 0 to 9. So 2005 gives "two thousand, five".
  if (n < 100 || n > 9999 || (n % 100 <= 9 && (n / 100) % 10 == 0)) {
    text = toCardinal(n);
  } else {
    // Other years split into hundreds and a remainder: 1984 gives "nineteen eighty-four", 1900
    // "nineteen hundred", 1905 "nineteen oh-five".
    const std::int64_t rest = n % 100;
    text = toCardinal(n / 100);
    text += ' ';
    if (rest == 0) {
      text += "hundred";
    } else {
      if (rest <= 9) text += "oh-";
      text += toCardinal(rest);
    }
  }
  if (suffix != nullptr && !suffix->empty()) {
    text += ' ';
    text += *suffix;
  } else if (bc) {
    text += " BC";
  }
  return text;
}

}  // namespace sonarel
