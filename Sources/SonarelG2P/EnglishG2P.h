#pragma once
// One English grapheme-to-phoneme pipeline (American or British): mark-up
// preprocessing, tagging, folding and retokenisation into word entries,
// right-to-left resolution against the lexicon with a look-ahead context,
// the fallback network for unknown words, and merging into the phoneme string.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sources/SonarelG2P/G2PTokens.h"

namespace platform {
class PartOfSpeechTagger;
}

namespace sonarel {

class Lexicon;

// Spells a word no lexicon knows (the neural fallback, or a stand-in).
class G2PFallback {
 public:
  virtual ~G2PFallback() = default;
  // Phonemes (possibly empty) and the rating 1.
  virtual std::pair<std::string, int> spell(const MToken& token) const = 0;
};

class EnglishG2P {
 public:
  // Loads the variant's lexicon and fallback network from the resource folder;
  // throws the fallback network's load error.
  EnglishG2P(bool british, std::string unk, const std::filesystem::path& directory);
  // From parts (tests, tools).
  EnglishG2P(bool british, std::string unk, std::shared_ptr<const Lexicon> lexicon,
             std::shared_ptr<const platform::PartOfSpeechTagger> tagger, std::shared_ptr<const G2PFallback> fallback);
  ~EnglishG2P();

  std::pair<std::string, std::vector<MTokenPtr>> phonemize(std::string_view text, bool performPreprocess = true) const;

  static std::pair<std::string, std::vector<PreprocessFeature>> preprocess(std::string_view text);
  std::vector<MTokenPtr> tokenize(const std::string& preprocessedText, const std::vector<PreprocessFeature>& features) const;
  std::vector<MTokenPtr> foldLeft(const std::vector<MTokenPtr>& tokens) const;
  std::vector<WordEntry> retokenize(const std::vector<MTokenPtr>& tokens) const;
  static MTokenPtr mergeTokens(const std::vector<MTokenPtr>& tokens, const std::optional<std::string>& unk);
  static int stressWeight(const std::optional<std::string>& phonemes);
  static TokenContext tokenContext(const TokenContext& ctx, const std::optional<std::string>& ps, const MToken& token);
  void resolveTokens(std::vector<MTokenPtr>& tokens) const;

  bool british() const { return british_; }
  const std::filesystem::path& directory() const { return directory_; }
  const Lexicon& lexicon() const { return *lexicon_; }

 private:
  bool british_;
  std::shared_ptr<const platform::PartOfSpeechTagger> tagger_;
  std::shared_ptr<const Lexicon> lexicon_;
  std::shared_ptr<const G2PFallback> fallback_;
  std::string unk_;
  std::filesystem::path directory_;
};

}  // namespace sonarel
