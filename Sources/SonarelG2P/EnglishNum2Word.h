#pragma once
// English number words: cardinals, ordinals, decimals and years, as text with
// spaces, hyphens and commas ("one thousand, two hundred and thirty-four").

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonarel {

class EnglishNum2Word {
 public:
  EnglishNum2Word();

  std::string toCardinal(std::int64_t n) const;
  std::string toOrdinal(std::int64_t n) const;
  // The integer part in words, then "point" and one word per fraction digit of
  // the shortest decimal text that reads back as the same double.
  std::string toDecimal(double d) const;
  std::string toDecimal(std::int64_t n) const { return toCardinal(n); }
  std::string toYear(std::int64_t n, const std::string* suffix = nullptr) const;

 private:
  std::string cardinal(std::uint64_t n) const;

  std::string negWord_ = "minus ";
  std::string pointWord_ = "point";
  std::vector<std::pair<std::int64_t, std::string>> midNumWords_;
  std::vector<std::string> lowNumWords_;
  std::vector<std::pair<std::string, std::string>> ords_;
  std::vector<std::pair<std::uint64_t, std::string>> cards_;  // ascending powers
};

}  // namespace sonarel
