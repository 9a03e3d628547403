/*
 * Tags English text in three passes. First the text is decoded into Unicode scalars with byte
 * offsets. Then it is cut into word, number, whitespace and punctuation tokens, and punctuation
 * and whitespace are tagged at once. Finally each word gets a one-letter class, chosen by its
 * neighbours from candidates given by the lexicon or guessed from its suffix. The lexicon is built
 * once into a map of views over the chunked word-class table, and a small supplement of pronouns
 * and irregular verbs is checked before it. Class letters become NLTag values at the end, and
 * tokens come back as byte ranges over the input.
 */
#include "Platform/NaturalLanguage/NLTagger.h"

#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Platform/NaturalLanguage/Detail/WordClasses.h"
#include "Platform/Text/Unicode.h"

namespace platform {

namespace {

using ClassMap = std::unordered_map<std::string_view, std::string_view>;

// Built once, on first use; the static initialisation is thread-safe by the language rules. Each
// line is split at its last space, so the word part may itself contain spaces. Lines with no
// space, or whose only space is the first character, are skipped. Because emplace keeps the first
// entry, a word listed twice keeps its first classes.
const ClassMap& classMap() {
  static const ClassMap map = [] {
    ClassMap m;
    m.reserve(16384);
    for (const char* const* chunk = detail::kWordClassTable; *chunk != nullptr; ++chunk) {
      std::string_view text(*chunk);
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(pos, eol - pos);
        const std::size_t sp = line.rfind(' ');
        if (sp != std::string_view::npos && sp > 0) m.emplace(line.substr(0, sp), line.substr(sp + 1));
        pos = eol + 1;
      }
    }
    return m;
  }();
  return map;
}

bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }
bool isWordChar(char32_t c) { return platform::isAlphanumeric(c); }

// Scalars of the text with their byte offsets (offset of scalar k, plus the end).
struct Scalars {
  std::vector<char32_t> cs;
  std::vector<std::size_t> at;
};

// at ends up one longer than cs: at[k] is the byte offset of scalar k, and the last entry is
// text.size(). A token's scalar range [b, e) therefore maps to the bytes [at[b], at[e]). The loop
// relies on nextScalar moving pos forward.
Scalars decode(std::string_view text) {
  Scalars s;
  std::size_t pos = 0;
  while (pos < text.size()) {
    s.at.push_back(pos);
    s.cs.push_back(platform::nextScalar(text, pos));
  }
  s.at.push_back(text.size());
  return s;
}

enum class Kind { word, number, space, punct };

// b and e are scalar indices. tag is filled during cutting for whitespace and punctuation, and
// later in tagWords for words and numbers.
struct Raw {
  std::size_t b, e;  // scalar indices
  Kind kind;
  std::optional<NLTag> tag;
};

// quoteOpen is shared across the whole text, so straight quotes alternate. The first '"' opens,
// the next closes, and a single straight apostrophe flips the same flag.
NLTag punctuationTag(char32_t c, bool& quoteOpen) {
  switch (c) {
    case U'.': case U'!': case U'?': case U'\u2026': return NLTag::sentenceTerminator;
    case U',': case U';': case U':': case U'\u2013': return NLTag::punctuation;
    case U'\u2014': case U'-': return NLTag::dash;
    case U'(': case U'[': case U'{': return NLTag::openParenthesis;
    case U')': case U']': case U'}': return NLTag::closeParenthesis;
    case U'\u201C': case U'\u2018': case U'\u201E': case U'`': return NLTag::openQuote;
    case U'\u201D': case U'\u2019': return NLTag::closeQuote;
    case U'"': case U'\'': {
      const NLTag t = quoteOpen ? NLTag::closeQuote : NLTag::openQuote;
      quoteOpen = !quoteOpen;
      return t;
    }
    case U'&': return NLTag::conjunction;
    default: break;
  }
  if (platform::isPunctuation(c)) return NLTag::otherPunctuation;
  return NLTag::otherWord;  // symbols: currency signs, %, +, @ ...
}

std::vector<Raw> cut(const Scalars& s) {
  std::vector<Raw> out;
  const std::size_t n = s.cs.size();
  bool quoteOpen = false;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s.cs[i];
    if (platform::isWhiteSpace(c)) {
      std::size_t j = i;
      while (j < n && platform::isWhiteSpace(s.cs[j])) ++j;
      out.push_back({i, j, Kind::space, NLTag::whitespace});
      i = j;
      continue;
    }
    if (isWordChar(c)) {
      // Whether a token is a number is decided by its first scalar alone, so "3rd" is one number
      // token.
      const bool numeric = platform::isNumber(c);
      std::size_t j = i + 1;
      bool singleLetterDots = false;
      while (j < n) {
        const char32_t d = s.cs[j];
        if (isWordChar(d) || platform::isMark(d)) { ++j; continue; }
        const bool nextWord = j + 1 < n && isWordChar(s.cs[j + 1]);
        // An apostrophe or hyphen with a word character after it stays inside the word, so "don't"
        // and "well-known" are single tokens.
        if (nextWord && (isApostrophe(d) || d == U'-')) { j += 1; continue; }
        // Between digits only, a dot or comma joins the digits, so "3.14" and "1,000" stay whole.
        if (nextWord && (d == U'.' || d == U',') && platform::isNumber(s.cs[j - 1]) && platform::isNumber(s.cs[j + 1])) { j += 1; continue; }
        // Abbreviations of single letters with dots: U.S., e.g.
        if (d == U'.' && !numeric && platform::isLetter(s.cs[j - 1]) && (j - 1 == i || s.cs[j - 2] == U'.') &&
            ((j + 2 < n + 1 && nextWord && (j + 2 == n || s.cs[j + 2] == U'.')) || singleLetterDots)) {
          // Once an abbreviation has started, later letter-dot pairs keep extending it. Tracing
          // "U.S.": the dot at 1 passes because 'S' follows and another dot sits at 3. The dot at
          // 3 passes on the flag, so the token is all four scalars.
          singleLetterDots = true;
          ++j;
          continue;
        }
        // A plural possessive: dogs'
        if (isApostrophe(d) && (s.cs[j - 1] == U's' || s.cs[j - 1] == U'S') && !nextWord && !numeric) { ++j; break; }
        break;
      }
      out.push_back({i, j, numeric ? Kind::number : Kind::word, std::nullopt});
      i = j;
      continue;
    }
    // Punctuation: runs of the same full stop or hyphen stay together ("...", "--").
    std::size_t j = i + 1;
    // Repeated dots, hyphens, backquotes or straight apostrophes form one run. "..." falls through
    // to punctuationTag and is tagged sentenceTerminator.
    if (c == U'.' || c == U'-' || c == U'`' || c == U'\'') {
      while (j < n && s.cs[j] == c) ++j;
    }
    // Two or more hyphens form a dash. Runs of backquotes open a quote and runs of apostrophes
    // close one, and these runs do not flip quoteOpen.
    if (j - i > 1 && c == U'-') {
      out.push_back({i, j, Kind::punct, NLTag::dash});
    } else if (j - i > 1 && (c == U'`' || c == U'\'')) {
      out.push_back({i, j, Kind::punct, c == U'`' ? NLTag::openQuote : NLTag::closeQuote});
    } else if (c == U'-' && i > 0 && j < n && !platform::isWhiteSpace(s.cs[i - 1]) && !platform::isWhiteSpace(s.cs[j])) {
      out.push_back({i, j, Kind::punct, NLTag::punctuation});  // a hyphen between non-words
    } else {
      out.push_back({i, j, Kind::punct, punctuationTag(c, quoteOpen)});
    }
    i = j;
  }
  return out;
}

const std::unordered_set<std::string_view>& subjectPronouns() {
  static const std::unordered_set<std::string_view> s{"i", "you", "we", "they", "he", "she", "it", "who"};
  return s;
}
const std::unordered_set<std::string_view>& beForms() {
  static const std::unordered_set<std::string_view> s{"am", "is", "are", "was", "were", "be", "been", "being",
                                                      "'s", "'re", "'m", "seem", "seems", "seemed", "become",
                                                      "became", "feel", "feels", "felt", "look", "looks"};
  return s;
}
const std::unordered_set<std::string_view>& possessives() {
  static const std::unordered_set<std::string_view> s{"my", "your", "his", "her", "its", "our", "their"};
  return s;
}
const std::unordered_set<std::string_view>& subordinators() {
  static const std::unordered_set<std::string_view> s{"because", "although", "though", "if", "while", "whenever",
                                                      "unless", "until", "whether"};
  return s;
}

bool endsWith(std::string_view w, std::string_view suf) {
  return w.size() >= suf.size() && w.compare(w.size() - suf.size(), suf.size(), suf) == 0;
}

// Classes of a word the lexicon does not hold, from its ending.
std::string guessClasses(std::string_view lower) {
  // Rules are tried in order and the first match wins. The word must be longer than the suffix
  // plus two letters: "quickly" (7 > 4) gives "R", while "fly" (3 > 4 fails) does not. Later
  // fallbacks: a word of four or more letters ending in s gives "NV", and anything else gives "N".
  static const std::array<std::pair<std::string_view, std::string_view>, 28> rules{{
      {"ly", "R"}, {"ness", "N"}, {"ment", "N"}, {"tion", "N"}, {"sion", "N"}, {"ity", "N"}, {"ism", "N"},
      {"ist", "N"}, {"ship", "N"}, {"hood", "N"}, {"ance", "N"}, {"ence", "N"}, {"ous", "J"}, {"ful", "J"},
      {"ive", "J"}, {"able", "J"}, {"ible", "J"}, {"less", "J"}, {"ical", "J"}, {"ic", "J"}, {"al", "J"},
      {"ish", "J"}, {"ing", "VN"}, {"ed", "VJ"}, {"ize", "V"}, {"ise", "V"}, {"ify", "V"}, {"ate", "V"},
  }};
  for (const auto& [suf, cls] : rules)
    if (lower.size() > suf.size() + 2 && endsWith(lower, suf)) return std::string(cls);
  if (lower.size() > 3 && endsWith(lower, "s")) return "NV";
  return "N";
}

// classes holds candidate letters with the most likely first. known means the lexicon supplied
// them rather than guessClasses. capitalised looks only at the first scalar.
struct WordInfo {
  std::string lower;
  std::string classes;
  bool capitalised = false;
  bool known = false;
};

// 'V' and 'M' both tag as verb, and 'I' and 'T' both as preposition, so the letters keep
// distinctions that the tags drop.
NLTag tagOfClass(char c) {
  switch (c) {
    case 'N': return NLTag::noun;
    case 'V': case 'M': return NLTag::verb;
    case 'J': return NLTag::adjective;
    case 'R': return NLTag::adverb;
    case 'D': return NLTag::determiner;
    case 'O': return NLTag::pronoun;
    case 'I': return NLTag::preposition;
    case 'C': return NLTag::conjunction;
    case 'T': return NLTag::preposition;
    case 'U': return NLTag::interjection;
    case 'K': return NLTag::number;
    case 'L': return NLTag::particle;
    default: return NLTag::otherWord;
  }
}

bool has(const std::string& cls, char c) { return cls.find(c) != std::string::npos; }
// Returns '\0' when there is no word, so no class comparison matches a missing neighbour.
char first(const WordInfo* w) { return w == nullptr || w->classes.empty() ? '\0' : w->classes[0]; }

// Picks one class for a word from its candidates, the word before it (already decided) and the word after.
char choose(const WordInfo& w, const WordInfo* prev, char prevClass, const WordInfo* next, const WordInfo* next2) {
  const std::string& c = w.classes;
  if (w.lower == "to") {
    // An infinitive when the next word is first a verb, or can be one and takes an object.
    if (next != nullptr && (first(next) == 'V' || (has(next->classes, 'V') && next2 != nullptr &&
                                                   (first(next2) == 'D' || first(next2) == 'O'))))
      return 'L';
    return 'T';
  }
  if (w.lower == "that") {
    // "that house" is a determiner. After a verb, as in "said that", it is a conjunction. Anywhere
    // else it is a determiner.
    if (next != nullptr && (first(next) == 'N' || first(next) == 'J') && !has(next->classes, 'V')) return 'D';
    return prevClass == 'V' ? 'C' : 'D';
  }
  if (subordinators().count(w.lower) != 0) return 'C';
  if (c.size() == 1) return c[0];
  if (c[0] == 'D' || c[0] == 'O' || c[0] == 'I' || c[0] == 'C' || c[0] == 'K' || c[0] == 'L') return c[0];
  const std::string prevLower = prev == nullptr ? std::string() : prev->lower;
  // A number, a possessive pronoun or "'s" counts like a determiner here: "my old car" and "3 red
  // cars".
  const bool afterDeterminer = prevClass == 'D' || prevClass == 'K' ||
                               (prevClass == 'O' && possessives().count(prevLower) != 0) || prevLower == "'s";
  const char nextFirst = first(next);
  // An unknown capitalised next word counts as noun-like, since tagWords treats such words as
  // names.
  const bool nextNounish = nextFirst == 'N' || (next != nullptr && next->capitalised && next->known == false);
  // After a determiner, possessive or adjective: a noun, or an adjective before a noun.
  if (afterDeterminer || prevClass == 'J') {
    if (has(c, 'J') && nextNounish && !(has(c, 'N') && nextFirst == 'N' && c[0] == 'N' && !has(next->classes, 'J') && false))
      return has(c, 'N') && next != nullptr && has(next->classes, 'V') && !has(next->classes, 'N') ? 'N' : 'J';
    if (has(c, 'N')) return 'N';
    if (has(c, 'J')) return 'J';
  }
  // After a modal, "to", "not" after a modal, or a subject pronoun: a verb.
  if (prevClass == 'M' || prevClass == 'L' || (prevClass == 'O' && subjectPronouns().count(prevLower) != 0)) {
    if (has(c, 'V')) return 'V';
    if (has(c, 'M')) return 'M';
  }
  if (prevClass == 'R' && has(c, 'V') && prev != nullptr && (prevLower == "not" || prevLower == "n't" || prevLower == "never" || prevLower == "also"))
    return 'V';
  // After a form of be: an adjective (or a participle).
  if (prev != nullptr && beForms().count(prevLower) != 0) {
    if (has(c, 'V') && (endsWith(w.lower, "ing") || endsWith(w.lower, "ed") || endsWith(w.lower, "en"))) return 'V';
    if (has(c, 'R') && c[0] == 'R') return 'R';
    if (has(c, 'J')) return 'J';
  }
  // After a preposition: a noun or an adjective.
  if (prevClass == 'I' || prevClass == 'T') {
    if (has(c, 'J') && nextNounish) return 'J';
    if (has(c, 'N')) return 'N';
    if (has(c, 'J')) return 'J';
  }
  // Before a determiner, pronoun or number: a verb.
  if (has(c, 'V') && next != nullptr && (nextFirst == 'D' || nextFirst == 'O' || nextFirst == 'K') &&
      next->lower != "that" && c[0] != 'I' && c[0] != 'R')
    return 'V';
  // After a verb, an adjective-or-adverb not before a noun: an adverb ("blew hard across").
  if (prevClass == 'V' && has(c, 'R') && has(c, 'J') && !nextNounish) return 'R';
  // After an adverb: a verb unless it can be an adjective ("often visit").
  if (prevClass == 'R' && has(c, 'V') && !has(c, 'J')) return 'V';
  // After a plural noun and before a complement: a verb ("people travel to", "computers store data").
  if (prevClass == 'N' && has(c, 'V') && next != nullptr && prev != nullptr &&
      (endsWith(prevLower, "s") || prevLower == "people" || prevLower == "children" || prevLower == "men" ||
       prevLower == "women") &&
      (nextFirst == 'D' || nextFirst == 'N' || nextFirst == 'I' || nextFirst == 'T' || nextFirst == 'O' ||
       nextFirst == 'R'))
    return 'V';
  // prev is null at the start of a sentence and also after punctuation or a number. "Dogs bark"
  // keeps "Dogs" a noun because a verb follows.
  if (prev == nullptr && has(c, 'N') && (nextFirst == 'V' || nextFirst == 'M')) return 'N';
  // A verb-capable word at the start of a context is a verb, unless its first class is noun and
  // the next word is neither a determiner nor a pronoun ("Book the room" versus "Water boils").
  if (prev == nullptr && has(c, 'V') && c[0] != 'D' && c[0] != 'I' && c[0] != 'R' && c[0] != 'O' && c[0] != 'C' && nextFirst != 'V' && nextFirst != 'M')
    return c[0] == 'N' && next != nullptr && nextFirst != 'D' && nextFirst != 'O' ? 'N' : 'V';
  // A noun or verb before an adverb or a preposition, after a noun: a verb ("the dogs run quickly").
  if (has(c, 'V') && (prevClass == 'N') && c[0] == 'N' && (nextFirst == 'R' || nextFirst == 'I' || next == nullptr))
    return 'V';
  return c[0];
}

}  // namespace

// Indexed by the enumerator's value, so the 30 names must stay in the enum's order.
std::string_view tagName(NLTag tag) {
  static constexpr std::array<std::string_view, 30> names{
      "Noun", "Verb", "Adjective", "Adverb", "Pronoun", "Determiner", "Particle", "Preposition", "Number",
      "Conjunction", "Interjection", "Classifier", "Idiom", "OtherWord", "SentenceTerminator", "OpenQuote",
      "CloseQuote", "OpenParenthesis", "CloseParenthesis", "WordJoiner", "Dash", "OtherPunctuation",
      "ParagraphBreak", "OtherWhitespace", "Whitespace", "Word", "Punctuation", "PersonalName", "PlaceName",
      "OrganizationName"};
  return names[static_cast<std::size_t>(tag)];
}

// Builds the lexicon map at construction, so the first tagWords call does not pay for it.
NLTagger::NLTagger() { (void)classMap(); }

// Lookup order is supplement then lexicon on the word as written, then both again on the
// lower-cased word, so an exact-case lexicon entry wins. The returned views point into static data
// and stay valid.
std::string_view NLTagger::wordClasses(std::string_view word) {
  // Pronouns and common irregular verb forms the lexicon table lacks.
  static const ClassMap supplement{
      {"my", "O"}, {"your", "O"}, {"his", "O"}, {"her", "O"}, {"its", "O"}, {"our", "O"}, {"their", "O"},
      {"me", "O"}, {"him", "O"}, {"us", "O"}, {"them", "O"}, {"mine", "O"}, {"yours", "O"}, {"hers", "O"},
      {"ours", "O"}, {"theirs", "O"}, {"myself", "O"}, {"yourself", "O"}, {"himself", "O"}, {"herself", "O"},
      {"itself", "O"}, {"ourselves", "O"}, {"themselves", "O"}, {"yourselves", "O"},
      {"blew", "V"}, {"slept", "V"}, {"drank", "V"}, {"ate", "V"}, {"swam", "V"}, {"sang", "V"}, {"rang", "V"},
      {"began", "V"}, {"wrote", "V"}, {"drove", "V"}, {"rode", "V"}, {"froze", "V"}, {"spoke", "VN"},
      {"stole", "VN"}, {"chose", "V"}, {"woke", "V"}, {"flew", "V"}, {"grew", "V"}, {"knew", "V"}, {"threw", "V"},
      {"drew", "V"}, {"wept", "V"}, {"crept", "V"}, {"swept", "V"}, {"sought", "V"}, {"taught", "V"},
      {"caught", "V"}, {"fought", "V"}, {"bought", "V"}, {"brought", "V"}, {"thought", "VN"}, {"forgot", "V"},
      {"forgave", "V"}, {"gave", "V"}, {"came", "V"}, {"became", "V"}, {"went", "V"}, {"saw", "VN"},
  };
  if (auto it = supplement.find(word); it != supplement.end()) return it->second;
  const ClassMap& m = classMap();
  if (auto it = m.find(word); it != m.end()) return it->second;
  const std::string lower = platform::toLower(word);
  if (auto it = supplement.find(lower); it != supplement.end()) return it->second;
  if (auto it = m.find(lower); it != m.end()) return it->second;
  return {};
}

std::vector<NLTaggedToken> NLTagger::tagWords(std::string_view text) const {
  const Scalars s = decode(text);
  std::vector<Raw> raw = cut(s);

  // Word information for the word tokens; sentence boundaries cut the context.
  std::vector<WordInfo> info(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k].kind != Kind::word) continue;
    // The word's bytes, taken from the scalar range through s.at.
    const std::string_view w = text.substr(s.at[raw[k].b], s.at[raw[k].e] - s.at[raw[k].b]);
    WordInfo& wi = info[k];
    wi.lower = platform::toLower(w);
    wi.capitalised = platform::isUppercaseLetter(s.cs[raw[k].b]);
    std::string_view cls = wordClasses(w);
    // An unknown word with an apostrophe falls back to its part before it: "dog's" is looked up as
    // "dog". The next line does the same for U+2019, searched as its UTF-8 bytes.
    if (cls.empty() && wi.lower.find('\'') != std::string::npos) cls = wordClasses(wi.lower.substr(0, wi.lower.find('\'')));
    if (cls.empty() && wi.lower.find("\u2019") != std::string::npos) cls = wordClasses(wi.lower.substr(0, wi.lower.find("\u2019")));
    wi.known = !cls.empty();
    wi.classes = wi.known ? std::string(cls) : guessClasses(wi.lower);
  }

  // Left to right; prev/next skip whitespace, and punctuation ends the context.
  const WordInfo* prev = nullptr;
  char prevClass = '\0';
  bool sentenceStart = true;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    Raw& r = raw[k];
    if (r.kind == Kind::space) continue;
    // Punctuation cuts the context on both sides. A terminator or either kind of quote makes the
    // next word sentence-initial.
    if (r.kind == Kind::punct) {
      prev = nullptr;
      prevClass = '\0';
      if (r.tag == NLTag::sentenceTerminator || r.tag == NLTag::openQuote || r.tag == NLTag::closeQuote) sentenceStart = true;
      continue;
    }
    // After a number, prev is null but prevClass is 'K', so choose treats the next word as
    // following a determiner: in "3 dogs", "dogs" becomes a noun.
    if (r.kind == Kind::number) {
      r.tag = NLTag::number;
      prev = nullptr;
      prevClass = 'K';
      sentenceStart = false;
      continue;
    }
    const WordInfo* next = nullptr;
    const WordInfo* next2 = nullptr;
    // next and next2 are the following word tokens, skipping whitespace. The search stops at
    // punctuation or a number, so look-ahead never crosses them.
    for (std::size_t m = k + 1; m < raw.size(); ++m) {
      if (raw[m].kind == Kind::space) continue;
      if (raw[m].kind != Kind::word) break;
      if (next == nullptr) {
        next = &info[m];
        continue;
      }
      next2 = &info[m];
      break;
    }
    WordInfo& w = info[k];
    char cls;
    // An unknown capitalised word that does not start a sentence becomes a noun without consulting
    // choose.
    if (!w.known && w.capitalised && !sentenceStart) {
      cls = 'N';  // an unknown capitalised word inside a sentence: a name
    } else {
      cls = choose(w, prev, prevClass, next, next2);
    }
    r.tag = tagOfClass(cls);
    // info is never resized after it is filled, so pointers into it stay valid through this loop.
    prev = &w;
    prevClass = cls;
    sentenceStart = false;
  }

  std::vector<NLTaggedToken> out;
  out.reserve(raw.size());
  // Scalar ranges become byte ranges through s.at, and every token, whitespace included, is
  // returned in text order.
  for (const Raw& r : raw) out.push_back({s.at[r.b], s.at[r.e], r.tag});
  return out;
}

}  // namespace platform
