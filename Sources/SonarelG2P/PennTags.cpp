/*
 * Maps a tagger word class plus the token's text to a Penn Treebank tag string. Punctuation
 * classes are first resolved by the exact trimmed text. Everything else goes through a switch that
 * refines the coarse class using fixed lowercase word lists and word endings. Two small helpers
 * say whether a class is a named entity and whether a pronoun token is a personal pronoun.
 */
#include "Sources/SonarelG2P/PennTags.h"

#include <algorithm>
#include <array>

#include "Platform/Text/Unicode.h"
#include "Sources/SonarelG2P/Detail/TextUtil.h"

namespace sonarel {

using platform::NLTag;

namespace {

// Exact linear match against a fixed list, so callers must pass lowercase text for it to hit.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The lists hold lowercase forms and overlap ("which" and "whatever" are both determiners and
// pronouns, "when" is both an adverb and subordinating), so the tagger class decides which list
// applies.
constexpr std::array<std::string_view, 3> whDeterminers{"which", "whatever", "whichever"};
constexpr std::array<std::string_view, 9> whPronouns{"who", "whom", "whose", "whoever", "whomever",
                                                     "what", "whatever", "which", "whichever"};
constexpr std::array<std::string_view, 4> whAdverbs{"when", "where", "why", "how"};
constexpr std::array<std::string_view, 7> possessiveDeterminers{"my", "your", "his", "her", "its", "our", "their"};
constexpr std::array<std::string_view, 15> subordinating{"because", "although", "though", "if", "while",
                                                         "when", "whenever", "before", "after", "since",
                                                         "unless", "until", "that", "whether", "as"};
// Includes possessive and reflexive forms, so isPersonalPronoun is also true for "mine" or
// "themselves".
constexpr std::array<std::string_view, 31> personalPronouns{
    "i", "me", "my", "mine", "myself", "you", "your", "yours", "yourself", "yourselves", "he",
    "him", "his", "himself", "she", "her", "hers", "herself", "it", "its", "itself", "we",
    "us", "our", "ours", "ourselves", "they", "them", "their", "theirs", "themselves"};

// A word needs at least three characters and a final "s" that is not part of "ss" or a possessive
// ending: "cats" is plural, but "us", "glass" and "john's" are not.
bool looksPlural(const std::string& lower) {
  if (detail::charCount(lower) < 3) return false;
  if (detail::endsWith(lower, "ss") || detail::endsWith(lower, "'s") || detail::endsWith(lower, "\u2019s")) return false;
  return detail::endsWith(lower, "s");
}

// The first grapheme counts as capitalized when upper-casing leaves it unchanged, so a leading
// digit or symbol also passes.
bool isCapitalizedWord(std::string_view word) {
  if (word.empty()) return false;
  const auto g = platform::graphemes(word);
  const std::string first(g.front());
  return platform::toUpper(first) == first;
}

}  // namespace

bool isProperNoun(NLTag tag) {
  return tag == NLTag::personalName || tag == NLTag::organizationName || tag == NLTag::placeName;
}

// The token is lowercased before matching, so "He" qualifies, but only when the class is pronoun.
bool isPersonalPronoun(NLTag tag, std::string_view token) {
  return tag == NLTag::pronoun && in(personalPronouns, detail::lower(token));
}

// With no token the word is empty: a noun then gives "NN", and the other classes use their default
// branch.
std::string pennTag(NLTag tag, std::optional<std::string_view> token) {
  const std::string word = token ? detail::trim(*token) : std::string();
  const std::string lower = detail::lower(word);
  // Punctuation whose text is not listed here falls through to the switch, which returns "." for
  // these three classes.
  if (tag == NLTag::punctuation || tag == NLTag::sentenceTerminator || tag == NLTag::otherPunctuation) {
    if (word == ",") return ",";
    if (word == "." || word == "!" || word == "?") return ".";
    if (word == ":" || word == ";") return ":";
    if (word == "``" || word == "\u201C" || word == "\u201E" || word == "\"") return "``";
    if (word == "''" || word == "\u201D") return "''";
    if (word == "(" || word == "[" || word == "{") return "(";
    if (word == ")" || word == "]" || word == "}") return ")";
    if (word == "$") return "$";
    if (word == "#") return "#";
    if (word == "-" || word == "\u2013" || word == "\u2014") return ":";
  }
  switch (tag) {
    case NLTag::openQuote: return "``";
    case NLTag::closeQuote: return "''";
    case NLTag::openParenthesis: return "(";
    case NLTag::closeParenthesis: return ")";
    // "Cats" gives NNPS, "Paris" gives NNP, "glass" gives NN.
    case NLTag::noun: {
      if (word.empty()) return "NN";
      const bool plural = looksPlural(lower);
      if (isCapitalizedWord(word)) return plural ? "NNPS" : "NNP";
      return plural ? "NNS" : "NN";
    }
    // Listed forms are checked before the suffix rules, and the suffixes are tried in order "ing",
    // "ed", "en", "s": "opened" gives VBD, "taken" gives VBN, "runs" gives VBZ.
    case NLTag::verb:
      if (lower == "being") return "VBG";
      if (lower == "been") return "VBN";
      if (lower == "am" || lower == "is" || lower == "are" || lower == "was" || lower == "were" || lower == "be")
        return "VB";
      if (lower == "does") return "VBZ";
      if (lower == "did") return "VBD";
      if (lower == "do") return "VB";
      if (lower == "has") return "VBZ";
      if (lower == "had") return "VBD";
      if (lower == "have") return "VB";
      if (detail::endsWith(lower, "ing")) return "VBG";
      if (detail::endsWith(lower, "ed")) return "VBD";
      if (detail::endsWith(lower, "en")) return "VBN";
      if (detail::endsWith(lower, "s")) return "VBZ";
      return "VB";
    // The suffix test alone decides, so "clever" also becomes JJR.
    case NLTag::adjective:
      if (detail::endsWith(lower, "er")) return "JJR";
      if (detail::endsWith(lower, "est")) return "JJS";
      return "JJ";
    case NLTag::adverb:
      if (in(whAdverbs, lower)) return "WRB";
      if (detail::endsWith(lower, "er")) return "RBR";
      if (detail::endsWith(lower, "est")) return "RBS";
      return "RB";
    // The possessive "'s" (straight or curly apostrophe) becomes POS. "her" is in the possessive
    // list, so it always gives PRP$, even as an object.
    case NLTag::pronoun:
      if (lower == "'s" || lower == "\u2019s") return "POS";
      if (in(whPronouns, lower)) return lower == "whose" ? "WP$" : "WP";
      if (in(possessiveDeterminers, lower)) return "PRP$";
      return "PRP";
    case NLTag::determiner: return in(whDeterminers, lower) ? "WDT" : "DT";
    case NLTag::preposition: return lower == "to" ? "TO" : "IN";
    case NLTag::conjunction: return in(subordinating, lower) ? "IN" : "CC";
    case NLTag::number: return "CD";
    case NLTag::interjection: return "UH";
    case NLTag::particle: return lower == "to" ? "TO" : "RP";
    case NLTag::word: case NLTag::otherWord: return "FW";
    case NLTag::punctuation: case NLTag::sentenceTerminator: case NLTag::otherPunctuation: return ".";
    case NLTag::whitespace: case NLTag::paragraphBreak: case NLTag::wordJoiner: return "XX";
    case NLTag::personalName: case NLTag::organizationName: case NLTag::placeName: return "NNP";
    case NLTag::classifier: case NLTag::idiom: case NLTag::dash: return "FW";
    default: return "XX";
  }
}

}  // namespace sonarel
