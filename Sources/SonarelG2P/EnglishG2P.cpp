/*
 * Converts English text into a phoneme string together with the tokens that produced it. Optional
 * preprocessing turns [text](annotation) markup into features, then the part-of-speech tagger
 * splits the text into tokens that take those features. Tokens are folded, split again into
 * sub-tokens, and sub-tokens with no whitespace between them are grouped. phonemize walks the
 * words from last to first, asking the lexicon first and the fallback second, and carries a
 * TokenContext backwards so each lookup sees the word after it. Groups then get stress adjusted
 * before being merged into single output tokens.
 */
#include "Sources/SonarelG2P/EnglishG2P.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "Platform/NaturalLanguage/NLTagger.h"
#include "Platform/Text/Regex.h"
#include "Sources/SonarelG2P/Detail/TextUtil.h"
#include "Sources/SonarelG2P/EnglishFallbackNetwork.h"
#include "Sources/SonarelG2P/Lexicon.h"

namespace sonarel {

namespace {

using detail::chars;

// Tags that retokenize treats as punctuation when deciding whether a sub-token's phonemes are its
// punctuation characters.
const std::unordered_set<NLTag>& punctuationTags() {
  static const std::unordered_set<NLTag> s{NLTag::openQuote,   NLTag::closeQuote,         NLTag::openParenthesis,
                                           NLTag::closeParenthesis, NLTag::punctuation, NLTag::sentenceTerminator,
                                           NLTag::otherPunctuation};
  return s;
}

using CharSet = std::unordered_set<std::string>;

CharSet charSet(std::string_view all) {
  CharSet s;
  for (auto c : chars(all)) s.emplace(c);
  return s;
}

// Characters copied as phonemes from a punctuation token that has no entry in
// punctuationTagPhonemes.
const CharSet& punctuactions() {
  static const CharSet s = charSet(";:,.!?\u2014\u2026\"\u201C\u201D");
  return s;
}
// Same set without the straight double quote; tokenContext uses it to clear the vowel context at a
// punctuation break.
const CharSet& nonQuotePunctuations() {
  static const CharSet s = charSet(";:,.!?\u2014\u2026\u201C\u201D");
  return s;
}
// Doubled ASCII quote spellings are read as curly opening or closing quotes.
const std::unordered_map<std::string, std::string>& punctuationTagPhonemes() {
  static const std::unordered_map<std::string, std::string> m{
      {"``", "\u201C"}, {"\"\"", "\u201D"}, {"''", "\u201D"}};
  return m;
}
// Characters that allJunk accepts and that resolveTokens skips when it classifies the characters
// of a group.
const CharSet& subTokenJunks() {
  static const CharSet s = charSet("',-._/");
  return s;
}
// In tokenContext, the first character of a word's phonemes found here or in consonants() decides
// whether the next context is vowel-initial.
const CharSet& vowels() {
  static const CharSet s = charSet("AIOQWYaiu\u00E6\u0251\u0252\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u1D7B");
  return s;
}
const CharSet& consonants() {
  static const CharSet s =
      charSet("bdfhjklmnpstvwz\u00F0\u014B\u0261\u0279\u027E\u0283\u0292\u02A4\u02A7\u03B8");
  return s;
}

// Alternatives are tried in order at each position, so the splits include a capital letter that
// begins a new capitalised word, digit runs with , or . separators and an optional leading minus,
// runs of - or _, and single other characters.
const platform::Regex& subtokenizeRegex() {
  static const platform::Regex r(
      "^[''']+|\\p{Lu}(?=\\p{Lu}\\p{Ll})|(?:^-)?(?:\\d?[,.]?\\d)+|[-_]+|[''']{2,}|\\p{L}*?(?:[''']\\p{L})*?\\p{Ll}(?=\\p{Lu})|"
      "\\p{L}+(?:[''']\\p{L})*|[^-_\\p{L}'''\\d]|[''']+$");
  return r;
}
// Group 1 is the bracketed text and group 2 is the annotation in parentheses, which may be empty.
const platform::Regex& markupRegex() {
  static const platform::Regex r("\\[([^\\]]+)\\]\\(([^\\)]*)\\)");
  return r;
}

// Returns true for empty text, because the loop never runs.
bool allJunk(const std::string& text) {
  for (auto c : chars(text))
    if (!subTokenJunks().count(std::string(c))) return false;
  return true;
}

// The last token's trailing whitespace is left out, so the merged text ends at the last token's
// text.
std::string mergedText(const std::vector<MTokenPtr>& tokens) {
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    text += tokens[i]->text;
    if (i + 1 < tokens.size()) text += tokens[i]->whitespace;
  }
  return text;
}

}  // namespace

// Builds its own tagger, lexicon and fallback network from the model directory.
EnglishG2P::EnglishG2P(bool british, std::string unk, const std::filesystem::path& directory)
    : british_(british),
      tagger_(std::make_shared<platform::NLTagger>()),
      lexicon_(std::make_shared<Lexicon>(british, directory)),
      fallback_(std::make_shared<EnglishFallbackNetwork>(british, directory)),
      unk_(std::move(unk)),
      directory_(directory) {}

// A null tagger is replaced by a new NLTagger; a null fallback is allowed, and phonemize then
// gives empty phonemes with rating 1.
EnglishG2P::EnglishG2P(bool british, std::string unk, std::shared_ptr<const Lexicon> lexicon,
                       std::shared_ptr<const platform::PartOfSpeechTagger> tagger,
                       std::shared_ptr<const G2PFallback> fallback)
    : british_(british),
      tagger_(tagger ? std::move(tagger) : std::make_shared<platform::NLTagger>()),
      lexicon_(std::move(lexicon)),
      fallback_(std::move(fallback)),
      unk_(std::move(unk)) {}

EnglishG2P::~EnglishG2P() = default;

// ---- preprocessing ----

std::pair<std::string, std::vector<PreprocessFeature>> EnglishG2P::preprocess(std::string_view input) {
  // Feature ranges are byte offsets into the result string with markup removed, not into the
  // input.
  const std::string text = detail::trim(input);
  std::string result;
  std::vector<PreprocessFeature> features;
  std::size_t last = 0;
  // Each markup match is replaced by its bracketed text alone; text between matches is copied
  // unchanged.
  for (const auto& m : markupRegex().findAllMatches(text)) {
    result.append(text, last, m.range.begin - last);
    const auto& g1 = *m.groups.at(0);
    const auto& g2 = m.groups.at(1);
    const std::size_t begin = result.size();
    result.append(text, g1.begin, g1.size());
    const platform::TextRange range{begin, result.size()};
    const std::string annotation = g2 ? text.substr(g2->begin, g2->size()) : std::string();
    // Integer annotations may have one leading '+': "+2" gives 2 and "-1" gives -1, but a lone "+"
    // (signOnly) and "+-1" are both rejected.
    std::int64_t n = 0;
    const char* b = annotation.data();
    const char* e = b + annotation.size();
    if (!annotation.empty() && *b == '+') ++b;
    const auto parsed = std::from_chars(b, e, n);
    const bool signOnly = b == e;
    if (!annotation.empty() && !signOnly && parsed.ec == std::errc() && parsed.ptr == e &&
        !(annotation[0] == '+' && annotation.size() > 1 && annotation[1] == '-')) {
      features.push_back({n, range});
    } else if (annotation == "0.5" || annotation == "+0.5") {
      features.push_back({0.5, range});
    } else if (annotation == "-0.5") {
      features.push_back({-0.5, range});
    } else if (annotation.size() > 1 && ((annotation.front() == '/' && annotation.back() == '/') ||
                                         (annotation.front() == '#' && annotation.back() == '#'))) {
      features.push_back({annotation.substr(0, annotation.size() - 1), range});
    }
    last = m.range.end;
  }
  // Copies the text after the last match, or the whole text when there was no match.
  result.append(text, last, std::string::npos);
  return {std::move(result), std::move(features)};
}

// ---- tokenisation ----

std::vector<MTokenPtr> EnglishG2P::tokenize(const std::string& text, const std::vector<PreprocessFeature>& features) const {
  // Pieces without a tag are dropped; whitespace replaces the previous token's whitespace, and
  // whitespace at the very start becomes a token of its own.
  std::vector<MTokenPtr> tokens;
  for (const auto& t : tagger_->tagWords(text)) {
    if (!t.tag) continue;
    std::string piece = text.substr(t.begin, t.end - t.begin);
    if (*t.tag == NLTag::whitespace && !tokens.empty()) {
      tokens.back()->whitespace = std::move(piece);
      continue;
    }
    tokens.push_back(std::make_shared<MToken>(std::move(piece), platform::TextRange{t.begin, t.end}, t.tag, ""));
  }
  for (const auto& f : features) {
    // A token matches when its range contains the feature's range or lies inside it.
    std::vector<MTokenPtr> matching;
    for (const auto& tok : tokens) {
      const auto& r = tok->tokenRange;
      const auto& fr = f.tokenRange;
      const bool contains = r.begin <= fr.begin && fr.end <= r.end;
      // A token with an empty range counts as inside every feature.
      const bool inside = r.empty() || (fr.begin <= r.begin && r.end <= fr.end);
      if (contains || inside) matching.push_back(tok);
    }
    for (std::size_t k = 0; k < matching.size(); ++k) {
      MToken& tok = *matching[k];
      // Integer stress is stored as a double, so integer and fractional features reach the lexicon
      // the same way.
      if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
        tok._.stress = static_cast<double>(*i);
      } else if (const auto* d = std::get_if<double>(&f.value)) {
        tok._.stress = *d;
      } else if (const auto* s = std::get_if<std::string>(&f.value)) {
        if (detail::startsWith(*s, "/")) {
          // The phonemes are spoken once: the first token of the span carries them, the rest are silent.
          tok._.is_head = true;
          tok.phonemes = k == 0 ? s->substr(1) : std::string();
          tok._.rating = 5;
        } else if (detail::startsWith(*s, "#")) {
          // The flags are stored without their leading '#'.
          tok._.num_flags = s->substr(1);
        }
      }
    }
  }
  return tokens;
}

// A token not marked as a head is merged into the token before it, with unk_ standing in for
// missing phonemes; the first token is always kept.
std::vector<MTokenPtr> EnglishG2P::foldLeft(const std::vector<MTokenPtr>& tokens) const {
  std::vector<MTokenPtr> result;
  for (const auto& t : tokens) {
    if (t->_.is_head || result.empty()) result.push_back(t);
    else result.back() = mergeTokens({result.back(), t}, unk_);
  }
  return result;
}

std::vector<WordEntry> EnglishG2P::retokenize(const std::vector<MTokenPtr>& tokens) const {
  std::vector<WordEntry> words;
  // Set by a currency symbol and kept across tokens until a sub-token without a tag, or with a tag
  // other than number, resets it.
  std::optional<std::string> currency;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const MToken& t = *tokens[i];
    // Each sub-token copies the parent's stress, currency, flags and rating, but only the last one
    // gets the parent's whitespace.
    std::vector<MTokenPtr> subs;
    if (t._.alias || t.phonemes) {
      subs.push_back(tokens[i]);
    } else if (t.tag && punctuationTags().count(*t.tag) && punctuationTagPhonemes().count(t.text)) {
      // Doubled quote marks stay one sub-token, so that they keep their quote reading.
      Underscore u;
      u.stress = t._.stress;
      u.currency = t._.currency;
      u.num_flags = t._.num_flags;
      u.rating = t._.rating;
      subs.push_back(std::make_shared<MToken>(t.text, t.tokenRange, t.tag, "", std::nullopt, t.start_ts, t.end_ts, std::move(u)));
    } else {
      for (const auto& r : subtokenizeRegex().findAll(t.text)) {
        Underscore u;
        u.stress = t._.stress;
        u.currency = t._.currency;
        u.num_flags = t._.num_flags;
        u.rating = t._.rating;
        subs.push_back(std::make_shared<MToken>(t.text.substr(r.begin, r.size()), t.tokenRange, t.tag, "", std::nullopt,
                                                t.start_ts, t.end_ts, std::move(u)));
      }
    }
    // A token the regex splits into nothing is dropped along with its whitespace.
    if (subs.empty()) continue;
    subs.back()->whitespace = t.whitespace;
    const std::size_t n = subs.size();
    for (std::size_t j = 0; j < n; ++j) {
      MToken& s = *subs[j];
      if (s._.alias || s.phonemes) {
      } else if (s.tag == NLTag::otherWord && Lexicon::currencies().count(s.text)) {
        currency = s.text;
        s.phonemes = "";
        s._.rating = 4;
      } else if (s.tag == NLTag::dash) {
        s.phonemes = "\u2014";
        s._.rating = 3;
      } else if (s.tag == NLTag::punctuation && s.text == "\u2013") {
        s.phonemes = "\u2014";
        s._.rating = 3;
      } else if (s.tag && punctuationTags().count(*s.tag) && [&] {
                   for (char32_t c : platform::scalars(detail::lower(s.text)))
                     if (c < U'a' || c > U'z') return true;
                   return false;
                 }()) {
        if (auto it = punctuationTagPhonemes().find(s.text); it != punctuationTagPhonemes().end()) {
          s.phonemes = it->second;
        } else {
          std::string p;
          // Keeps only the listed punctuation, so "?!)" becomes "?!".
          for (auto c : chars(s.text))
            if (punctuactions().count(std::string(c))) p += c;
          s.phonemes = p;
        }
        s._.rating = 4;
      } else if (currency) {
        if (!s.tag) {
          currency.reset();
        } else if (*s.tag == NLTag::number) {
          const bool nextIsNumber = i + 1 < tokens.size() && tokens[i + 1]->tag == NLTag::number;
          // The currency is given only to the last sub-token of a number token, and only when the
          // next token is not also a number.
          if (j == n - 1 && !nextIsNumber) s._.currency = currency;
        } else {
          currency.reset();
        }
      } else if (j > 0 && j + 1 < n && s.text == "2") {
        const auto prevChars = chars(subs[j - 1]->text);
        const bool letterBefore = !prevChars.empty() && detail::isLetterChar(prevChars.back());
        if (letterBefore || (subs[j - 1]->text == "-" && subs[j + 1]->text == "-")) s._.alias = "to";
      }
      // Placement.
      if (s._.alias || s.phonemes) {
        words.emplace_back(subs[j]);
      } else if (!words.empty() && std::holds_alternative<std::vector<MTokenPtr>>(words.back()) &&
                 std::get<std::vector<MTokenPtr>>(words.back()).back()->whitespace.empty()) {
        // Grouped members after the first are not heads.
        s._.is_head = false;
        std::get<std::vector<MTokenPtr>>(words.back()).push_back(subs[j]);
      } else if (s.whitespace.empty()) {
        words.emplace_back(std::vector<MTokenPtr>{subs[j]});
      } else {
        words.emplace_back(subs[j]);
      }
    }
  }
  // A group holding one token is turned back into a single word.
  for (auto& w : words)
    if (auto* g = std::get_if<std::vector<MTokenPtr>>(&w); g && g->size() == 1) {
      MTokenPtr single = g->front();
      w = single;
    }
  return words;
}

// Uses the first token's range start, head flag and prespace, and the last token's range end,
// whitespace and end time.
MTokenPtr EnglishG2P::mergeTokens(const std::vector<MTokenPtr>& tokens, const std::optional<std::string>& unk) {
  const MToken& first = *tokens.front();
  const MToken& last = *tokens.back();
  // Tag of the token with the greatest case weight (1 per lower-case character, 2 otherwise).
  std::optional<NLTag> tag;
  int best = -1;
  for (const auto& t : tokens) {
    int weight = 0;
    // Upper-case letters weigh 2 and other characters 1, so "Hi" weighs 3 and "there" weighs 5; on
    // a tie the earlier token keeps the tag.
    for (auto c : chars(t->text)) weight += detail::lower(c) == c ? 1 : 2;
    if (weight > best) {
      best = weight;
      tag = t->tag;
    }
  }
  std::optional<std::string> phonemes;
  // Phonemes are built only when unk is given; a token without phonemes contributes unk.
  if (unk) {
    std::string built;
    for (const auto& t : tokens) {
      // A silent token (empty phonemes) adds no space either.
      if (t->_.prespace && !built.empty() && t->phonemes && !t->phonemes->empty()) {
        const auto cs = chars(built);
        if (!platform::isWhiteSpace(detail::firstScalar(cs.back()))) built += ' ';
      }
      built += t->phonemes ? *t->phonemes : *unk;
    }
    phonemes = std::move(built);
  }
  Underscore u;
  u.is_head = first._.is_head;
  u.prespace = first._.prespace;
  std::set<double> stresses;
  std::optional<std::string> currency;
  std::set<char> flags;
  // Starts very high so std::min picks the lowest rating; once a token has no rating the result
  // stays unrated.
  std::optional<int> rating = 1 << 30;
  for (const auto& t : tokens) {
    if (t->_.stress) stresses.insert(*t->_.stress);
    // Among several currencies the one greatest in string order wins.
    if (t->_.currency && (!currency || *t->_.currency > *currency)) currency = t->_.currency;
    for (char c : t->_.num_flags) flags.insert(c);
    if (!t->_.rating) rating.reset();
    else if (rating) rating = std::min(*rating, *t->_.rating);
  }
  // Stress survives the merge only when every stressed token has the same value.
  if (stresses.size() == 1) u.stress = *stresses.begin();
  u.currency = currency;
  // The flags come out sorted and without duplicates.
  u.num_flags = std::string(flags.begin(), flags.end());
  u.rating = rating;
  return std::make_shared<MToken>(mergedText(tokens), platform::TextRange{first.tokenRange.begin, last.tokenRange.end}, tag,
                                  last.whitespace, std::move(phonemes), first.start_ts, last.end_ts, std::move(u));
}

int EnglishG2P::stressWeight(const std::optional<std::string>& phonemes) {
  if (!phonemes) return 0;
  // These characters count 2, so "AI" weighs 4 and "ba" weighs 2.
  static const CharSet heavy = charSet("AIOQWY\u02A4\u02A7");
  int w = 0;
  for (auto c : chars(*phonemes)) w += heavy.count(std::string(c)) ? 2 : 1;
  return w;
}

// ---- resolution ----

TokenContext EnglishG2P::tokenContext(const TokenContext& ctx, const std::optional<std::string>& ps, const MToken& token) {
  // The first character found in one of the three sets decides; phonemes with none of them keep
  // the incoming value.
  std::optional<bool> vowel = ctx.futureVowel;
  if (ps) {
    for (auto c : chars(*ps)) {
      const std::string ch(c);
      if (nonQuotePunctuations().count(ch)) {
        vowel.reset();
        break;
      }
      if (vowels().count(ch)) {
        vowel = true;
        break;
      }
      if (consonants().count(ch)) {
        vowel = false;
        break;
      }
    }
  }
  // "to" and "To" count with any tag, "TO" only when tagged as a particle or preposition.
  const bool futureTo = token.text == "to" || token.text == "To" ||
                        (token.text == "TO" && (token.tag == NLTag::particle || token.tag == NLTag::preposition));
  return {vowel, futureTo};
}

void EnglishG2P::resolveTokens(std::vector<MTokenPtr>& tokens) const {
  const std::string text = mergedText(tokens);
  // A space or slash, or non-junk characters from more than one of the classes letter, digit and
  // other (as in "A4"), mark the group's later tokens as spoken apart, and then no stress is
  // changed.
  bool prespace = detail::contains(text, " ") || detail::contains(text, "/");
  if (!prespace) {
    std::set<int> classes;
    for (auto c : chars(text)) {
      if (subTokenJunks().count(std::string(c))) continue;
      classes.insert(detail::isLetterChar(c) ? 0 : detail::isNumericChar(c) ? 1 : 2);
    }
    prespace = classes.size() > 1;
  }
  for (std::size_t i = 1; i < tokens.size(); ++i) tokens[i]->_.prespace = prespace;
  if (prespace) return;
  struct Entry {
    bool primary;
    int weight;
    std::size_t index;
  };
  std::vector<Entry> list;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& p = tokens[i]->phonemes;
    if (p && !p->empty()) list.push_back({detail::contains(*p, "\u02C8"), stressWeight(p), i});
  }
  // With two voiced tokens where the first is a single character, only the second gets -0.5
  // stress.
  if (list.size() == 2 && detail::charCount(tokens[list[0].index]->text) == 1) {
    auto& t = *tokens[list[1].index];
    t.phonemes = Lexicon::applyStress(t.phonemes, -0.5);
    return;
  }
  const auto stressed = static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const Entry& e) { return e.primary; }));
  // Goes on only when primary stresses are more than half: three entries all stressed pass, since
  // 3 > 2, but two of four do not.
  if (list.size() < 2 || stressed <= (list.size() + 1) / 2) return;
  // Entries without primary stress sort first, then lighter ones, so the first half gets the -0.5
  // stress; with four entries, three stressed, the unstressed one and the lightest stressed one
  // change.
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.primary != b.primary) return !a.primary;
    return a.weight < b.weight;
  });
  for (std::size_t k = 0; k < list.size() / 2; ++k) {
    auto& t = *tokens[list[k].index];
    t.phonemes = Lexicon::applyStress(t.phonemes, -0.5);
  }
}

std::pair<std::string, std::vector<MTokenPtr>> EnglishG2P::phonemize(std::string_view input, bool performPreprocess) const {
  std::string text;
  std::vector<PreprocessFeature> features;
  if (performPreprocess) {
    auto pre = preprocess(input);
    text = std::move(pre.first);
    features = std::move(pre.second);
  } else {
    text = std::string(input);
  }
  std::vector<WordEntry> words = retokenize(foldLeft(tokenize(text, features)));
  TokenContext ctx;
  auto fallback = [&](const MToken& t) -> std::pair<std::string, int> {
    if (fallback_) return fallback_->spell(t);
    return {std::string(), 1};
  };
  // Words are visited from last to first, so ctx always describes the word that follows the
  // current one.
  for (std::size_t k = words.size(); k-- > 0;) {
    if (auto* single = std::get_if<MTokenPtr>(&words[k])) {
      MToken& w = **single;
      if (!w.phonemes) {
        const PhonemeRating r = lexicon_->transcribe(w, ctx);
        w.phonemes = r.phoneme;
        w._.rating = r.rating;
      }
      // Reached when the lexicon gave no phonemes either.
      if (!w.phonemes) {
        auto [p, rating] = fallback(w);
        w.phonemes = std::move(p);
        w._.rating = rating;
      }
      ctx = tokenContext(ctx, w.phonemes, w);
      continue;
    }
    auto& g = std::get<std::vector<MTokenPtr>>(words[k]);
    std::size_t left = 0, right = g.size();
    bool fellBack = false;
    // Tries the span [left, right) while dropping tokens from the left; a hit gives its phonemes
    // to g[left], silences the rest of the span, and the search restarts on the tokens before it.
    // For [a, b, c] it tries abc, bc and c in turn.
    while (left < right) {
      bool blocked = false;
      // A span holding a token with an alias or phonemes is never sent to the lexicon.
      for (std::size_t x = left; x < right; ++x) blocked = blocked || g[x]->_.alias || g[x]->phonemes;
      MTokenPtr candidate;
      PhonemeRating r;
      if (!blocked) {
        candidate = mergeTokens(std::vector<MTokenPtr>(g.begin() + static_cast<std::ptrdiff_t>(left),
                                                       g.begin() + static_cast<std::ptrdiff_t>(right)),
                                std::nullopt);
        r = lexicon_->transcribe(*candidate, ctx);
      }
      if (candidate && r.phoneme) {
        g[left]->phonemes = r.phoneme;
        g[left]->_.rating = r.rating;
        for (std::size_t x = left + 1; x < right; ++x) {
          g[x]->phonemes = "";
          g[x]->_.rating = r.rating;
        }
        ctx = tokenContext(ctx, r.phoneme, *candidate);
        right = left;
        left = 0;
      } else if (left + 1 < right) {
        ++left;
      } else {
        // No span ending here was found, so the last token is dropped if it already has phonemes
        // or is junk; otherwise the fallback spells the whole group onto its first token.
        MToken& x = *g[right - 1];
        if (!x.phonemes) {
          if (allJunk(x.text)) {
            x.phonemes = "";
            x._.rating = 3;
          } else {
            auto [p, rating] = fallback(*mergeTokens(g, std::nullopt));
            g[0]->phonemes = std::move(p);
            g[0]->_.rating = rating;
            for (std::size_t y = 1; y < g.size(); ++y) {
              g[y]->phonemes = "";
              g[y]->_.rating = rating;
            }
            fellBack = true;
            break;
          }
        }
        --right;
        left = 0;
      }
    }
    // After a fallback the group's stress is left as the network gave it.
    if (!fellBack) resolveTokens(g);
  }
  std::vector<MTokenPtr> tokens;
  tokens.reserve(words.size());
  for (auto& w : words) {
    if (auto* single = std::get_if<MTokenPtr>(&w)) tokens.push_back(*single);
    else tokens.push_back(mergeTokens(std::get<std::vector<MTokenPtr>>(w), unk_));
  }
  std::string out;
  for (auto& t : tokens) {
    if (t->phonemes && !t->phonemes->empty())
      t->phonemes = detail::replaceAll(detail::replaceAll(*t->phonemes, "\u027E", "T"), "\u0294", "t");
    // A token whose phonemes are still missing is written as unk_, followed by its whitespace.
    out += t->phonemes ? *t->phonemes : unk_;
    out += t->whitespace;
  }
  return {std::move(out), std::move(tokens)};
}

}  // namespace sonarel
