#pragma once
// The pronunciation lexicon of one English variant: gold and silver
// dictionaries grown with case variants, fixed readings of function words and
// symbols, part-of-speech tables, stress marks, stems and number reading.
// Read-only after construction; every operation may run on many threads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sources/SonarelG2P/EnglishNum2Word.h"
#include "Sources/SonarelG2P/G2PTokens.h"

namespace sonarel {

// A dictionary value: a phoneme string, or pronunciations by tag key (null: none).
struct LexiconValue {
  enum class Kind { string, table, other };
  Kind kind = Kind::other;
  std::string text;
  std::vector<std::pair<std::string, std::optional<std::string>>> table;

  // The entry under a key of a table: nullptr when the key is absent.
  const std::optional<std::string>* find(std::string_view key) const;
};

using LexiconDictionary = std::unordered_map<std::string, LexiconValue>;

struct DataResourcesUtil {
  // directory/<filename>.json; a British name ("gb_...") falls back to the
  // American file when absent. Unreadable, malformed or non-object JSON gives an empty map.
  static LexiconDictionary loadJSON(const std::string& filename, const std::filesystem::path& directory, bool british,
                                    bool* found = nullptr);
};

class Lexicon {
 public:
  Lexicon(bool british, const std::filesystem::path& directory);

  // From prepared dictionaries (already grown or not: they are grown here).
  Lexicon(bool british, LexiconDictionary gold, LexiconDictionary silver);

  PhonemeRating transcribe(const MToken& token, const TokenContext& ctx) const;

  PhonemeRating getWord(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                        const TokenContext& ctx) const;
  PhonemeRating getSpecialCase(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                               const TokenContext& ctx) const;
  PhonemeRating lookup(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                       const TokenContext* ctx) const;
  PhonemeRating getNNP(const std::string& word) const;
  bool isKnown(const std::string& word) const;
  static std::string getParentTag(std::optional<NLTag> tag, std::string_view token);

  static std::optional<std::string> applyStress(const std::optional<std::string>& phonemes, std::optional<double> stress);

  static bool isNumber(const std::string& word, bool is_head);
  static bool isPlainDigits(std::string_view s);
  static bool isCurrency(std::string_view s);
  PhonemeRating getNumber(const std::string& word, const std::optional<std::string>& currency, bool is_head,
                          const std::string& num_flags) const;
  std::optional<std::string> appendCurrency(const std::optional<std::string>& phonemes,
                                            const std::optional<std::string>& currency) const;

  PhonemeRating stem_s(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                       const TokenContext* ctx) const;
  PhonemeRating stem_ed(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                        const TokenContext* ctx) const;
  PhonemeRating stem_ing(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                         const TokenContext* ctx) const;
  std::optional<std::string> pluralizeS(const std::optional<std::string>& ps) const;
  std::optional<std::string> pastEd(const std::optional<std::string>& ps) const;
  std::optional<std::string> progIng(const std::optional<std::string>& ps) const;

  // Currency symbol -> (unit word, sub-unit word).
  static const std::unordered_map<std::string, std::pair<std::string, std::string>>& currencies();

  static LexiconDictionary growDictionary(LexiconDictionary dictionary);

  bool british() const { return british_; }
  const LexiconDictionary& golds() const { return golds_; }
  const LexiconDictionary& silvers() const { return silvers_; }
  const EnglishNum2Word& num2Words() const { return num2Words_; }

 private:
  const LexiconValue* gold(std::string_view key) const;
  const LexiconValue* silver(std::string_view key) const;

  bool british_;
  std::pair<double, double> capStresses_{0.5, 2.0};
  EnglishNum2Word num2Words_;
  LexiconDictionary golds_;
  LexiconDictionary silvers_;
};

}  // namespace sonarel
