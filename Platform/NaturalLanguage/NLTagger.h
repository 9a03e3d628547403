#pragma once
// An English part-of-speech tagger: cuts a text into word, number, punctuation
// and whitespace tokens and gives each a lexical, name or punctuation class.
// Word classes come from a lexicon (most likely class first), guessed from
// suffixes for unknown words, and chosen by the neighbouring words.
// The tagger keeps no state between calls: one instance may serve many threads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class NLTag {
  noun, verb, adjective, adverb, pronoun, determiner, particle, preposition, number, conjunction,
  interjection, classifier, idiom, otherWord, sentenceTerminator, openQuote, closeQuote,
  openParenthesis, closeParenthesis, wordJoiner, dash, otherPunctuation, paragraphBreak,
  otherWhitespace, whitespace, word, punctuation, personalName, placeName, organizationName,
};

// "Noun", "Verb", ... as the platform names its tags.
std::string_view tagName(NLTag tag);

// A token as byte offsets [begin, end) into the tagged text; a token without a class has no tag.
struct NLTaggedToken {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<NLTag> tag;
};

// What the phonemizer needs of a tagger: tokens covering the text in order,
// whitespace runs as tokens tagged whitespace.
class PartOfSpeechTagger {
 public:
  virtual ~PartOfSpeechTagger() = default;
  virtual std::vector<NLTaggedToken> tagWords(std::string_view text) const = 0;
};

class NLTagger final : public PartOfSpeechTagger {
 public:
  NLTagger();
  std::vector<NLTaggedToken> tagWords(std::string_view text) const override;

  // The classes the lexicon lists for a word (lower-cased lookup), "" when unknown.
  static std::string_view wordClasses(std::string_view word);
};

}  // namespace platform
