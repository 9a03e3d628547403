#pragma once
// Token records of the English phonemizer: the token, its annotations, the
// look-ahead context of right-to-left resolution and the mark-up feature.
// Ranges are byte offsets into the preprocessed text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/NaturalLanguage/NLTagger.h"
#include "Platform/Text/Unicode.h"

namespace sonarel {

using platform::NLTag;

struct Underscore {
  bool is_head = true;
  std::optional<std::string> alias;
  std::optional<double> stress;
  std::optional<std::string> currency;
  std::string num_flags;
  bool prespace = false;
  std::optional<int> rating;
};

class MToken {
 public:
  MToken(std::string text, platform::TextRange tokenRange, std::optional<NLTag> tag, std::string whitespace,
         std::optional<std::string> phonemes = std::nullopt, std::optional<double> start_ts = std::nullopt,
         std::optional<double> end_ts = std::nullopt, Underscore underscore = {})
      : text(std::move(text)), tokenRange(tokenRange), tag(tag), whitespace(std::move(whitespace)),
        phonemes(std::move(phonemes)), start_ts(start_ts), end_ts(end_ts), _(std::move(underscore)) {}

  std::string text;
  platform::TextRange tokenRange;
  std::optional<NLTag> tag;
  std::string whitespace;
  std::optional<std::string> phonemes;
  std::optional<double> start_ts;
  std::optional<double> end_ts;
  Underscore _;
};

using MTokenPtr = std::shared_ptr<MToken>;

struct TokenContext {
  std::optional<bool> futureVowel;
  bool futureTo = false;
};

struct PreprocessFeature {
  std::variant<std::int64_t, double, std::string> value;
  platform::TextRange tokenRange;
};

// One written word: a single token, or a group of tokens glued together.
using WordEntry = std::variant<MTokenPtr, std::vector<MTokenPtr>>;

// A lexicon answer: phonemes (absent when not found) and how they were obtained.
struct PhonemeRating {
  std::optional<std::string> phoneme;
  std::optional<int> rating;
};

}  // namespace sonarel
