/*
 * Looks up English pronunciations for single tokens. Gold and silver JSON dictionaries are loaded
 * per variant and widened with lower- and capitalized-case twins. transcribe normalises the token
 * text, then getWord tries special words, case folding, direct lookup and -s, -ed and -ing stems.
 * When none match, getNumber reads digits through the number-word helper. Most paths end in
 * lookup, which prefers gold (rating 4) over silver (rating 3) and spells unmatched words letter
 * by letter. They then pass through applyStress, which reshapes stress marks to a requested level.
 */
#include "Sources/SonarelG2P/Lexicon.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Value.h"
#include "Platform/Log/Log.h"
#include "Sources/SonarelG2P/Detail/TextUtil.h"
#include "Sources/SonarelG2P/PennTags.h"

namespace sonarel {

namespace {

using detail::chars;
using detail::contains;
using detail::endsWith;
using detail::startsWith;

const platform::Logger& logger() {
  static const platform::Logger l("sonarel", "G2P");
  return l;
}

constexpr std::string_view kPrimary = "\u02C8";
constexpr std::string_view kSecondary = "\u02CC";

// Characters counted as vowels when stress marks are placed; the set is built once, and its views
// point into a static string that outlives it.
const std::unordered_set<std::string_view>& vowelSet() {
  static const std::unordered_set<std::string_view> s = [] {
    std::unordered_set<std::string_view> v;
    static const std::string all = "AIOQWYaiu\u00E6\u0251\u0252\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u1D7B";
    for (auto c : chars(all)) v.insert(c);
    return v;
  }();
  return s;
}

// Compares whole characters rather than bytes, so a multi-byte phoneme symbol matches only as a
// unit.
bool inSet(std::string_view chs, std::string_view c) {
  for (auto x : chars(chs))
    if (x == c) return true;
  return false;
}

// In American pastEd and progIng, a final t after one of these characters is replaced by another
// consonant.
const std::string& usTaus() {
  static const std::string s = "AIOWYiu\u00E6\u0251\u0259\u025B\u026A\u0279\u028A\u028C";
  return s;
}

// Read as words only when the token is tagged punctuation.
const std::unordered_map<std::string, std::string>& addSymbols() {
  static const std::unordered_map<std::string, std::string> m{{".", "dot"}, {"/", "slash"}};
  return m;
}
// Read as words whatever the tag; isKnown also counts them as known.
const std::unordered_map<std::string, std::string>& symbolSet() {
  static const std::unordered_map<std::string, std::string> m{
      {"%", "percent"}, {"&", "and"}, {"+", "plus"}, {"@", "at"}};
  return m;
}
bool isOrdinalSuffix(std::string_view s) { return s == "st" || s == "nd" || s == "rd" || s == "th"; }

std::string lastChar(std::string_view s) {
  const auto cs = chars(s);
  return cs.empty() ? std::string() : std::string(cs.back());
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Empty pieces are dropped: "a..b." gives "a" and "b", and an empty or all-separator text gives
// nothing.
std::vector<std::string> splitDropEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) hit = s.size();
    if (hit > pos) out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
  return out;
}

// Pieces of a text between characters that are not letters.
std::vector<std::string> letterRuns(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (auto c : chars(s)) {
    if (detail::isLetterChar(c)) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// A leading '+' is skipped; trailing characters or an out-of-range value give nothing, so "12a"
// and a 25-digit run do not parse.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* b = s.data();
  if (*b == '+') ++b;
  const auto res = std::from_chars(b, s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number in plain notation; values whose integer part does not fit 64 bits do not parse.
std::optional<double> parseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Only digits, dots and signs may appear, so exponent forms such as "1e5" are rejected before
  // parsing.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return std::nullopt;
  double v = 0;
  const char* b = s.data();
  if (*b == '+') ++b;
  const auto res = std::from_chars(b, s.data() + s.size(), v, std::chars_format::fixed);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  if (std::fabs(v) >= 9223372036854775808.0) return std::nullopt;
  return v;
}

std::size_t countOf(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

std::string removeAll(std::string_view s, char c) {
  std::string out;
  for (char x : s)
    if (x != c) out += x;
  return out;
}

}  // namespace

// Linear scan in which the first matching key wins. A non-null result may hold an empty optional
// when that key's JSON value was not a string.
const std::optional<std::string>* LexiconValue::find(std::string_view key) const {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

// ---- loading ----

LexiconDictionary DataResourcesUtil::loadJSON(const std::string& filename, const std::filesystem::path& directory,
                                              bool british, bool* found) {
  std::filesystem::path path = directory / (filename + ".json");
  std::error_code ec;
  // A missing British file falls back to the American file of the same name.
  if (!std::filesystem::exists(path, ec) && british)
    path = directory / (detail::replaceAll(filename, "gb_", "us_") + ".json");
  if (found) *found = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // found reports only that the file opened. A file that opens but does not parse gives an empty
  // dictionary with found true, which lets the constructor tell a missing file from a malformed
  // one.
  if (found) *found = true;
  LexiconDictionary out;
  try {
    const platform::json::Value root = platform::json::parse(bytes);
    // A parse failure or a root that is not an object gives an empty dictionary.
    if (!root.isObject()) return {};
    out.reserve(root.size() * 2);  // room for the case variants
    root.forEachMember([&](std::string_view key, const platform::json::Value& v) {
      LexiconValue lv;
      if (v.isString()) {
        lv.kind = LexiconValue::Kind::string;
        lv.text = std::string(v.stringValue());
      } else if (v.isObject()) {
        lv.kind = LexiconValue::Kind::table;
        // Table values keep every key; non-string values are stored as empty optionals, which
        // lookup treats as no pronunciation.
        v.forEachMember([&](std::string_view k, const platform::json::Value& e) {
          if (e.isString()) lv.table.emplace_back(std::string(k), std::string(e.stringValue()));
          else lv.table.emplace_back(std::string(k), std::nullopt);
        });
      }
      // A repeated key keeps the value seen last.
      out.insert_or_assign(std::string(key), std::move(lv));
    });
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

LexiconDictionary Lexicon::growDictionary(LexiconDictionary dictionary) {
  // Variants are collected first (node pointers stay valid), then added where the loaded map has no such key.
  std::vector<std::pair<std::string, const LexiconValue*>> extra;
  extra.reserve(dictionary.size());
  for (const auto& [key, value] : dictionary) {
    // One-character keys are skipped. A lowercase key adds its capitalized form and a capitalized
    // key adds its lowercase form, so "paris" also answers "Paris" and the reverse. An all-caps
    // key such as "NASA" matches neither shape and adds nothing.
    if (key.size() < 2 || detail::charCount(key) < 2) continue;
    std::string lower = detail::lower(key);
    if (key == lower) {
      std::string cap = detail::capitalized(key);
      if (cap != key) extra.emplace_back(std::move(cap), &value);
    } else if (key == detail::capitalized(lower)) {
      extra.emplace_back(std::move(lower), &value);
    }
  }
  dictionary.reserve(dictionary.size() + extra.size());
  for (auto& [k, v] : extra) dictionary.try_emplace(std::move(k), *v);  // loaded entries win
  return dictionary;
}

Lexicon::Lexicon(bool british, const std::filesystem::path& directory) : british_(british) {
  const std::string prefix = british ? "gb_" : "us_";
  bool goldFound = false, silverFound = false;
  LexiconDictionary gold = DataResourcesUtil::loadJSON(prefix + "gold", directory, british, &goldFound);
  LexiconDictionary silver = DataResourcesUtil::loadJSON(prefix + "silver", directory, british, &silverFound);
  // Missing or empty dictionaries are not fatal. One notice names each problem file, and the
  // lexicon is built from whatever loaded, possibly nothing.
  if (gold.empty() || silver.empty()) {
    std::string what;
    auto describe = [&](const char* name, bool found) {
      if (!what.empty()) what += " and ";
      what += prefix + name + ".json " + (found ? "is empty or malformed" : "is missing");
    };
    if (gold.empty()) describe("gold", goldFound);
    if (silver.empty()) describe("silver", silverFound);
    logger().notice("warning: " + what + " in " + directory.string() + "; fewer words will be found in the lexicon");
  }
  golds_ = growDictionary(std::move(gold));
  silvers_ = growDictionary(std::move(silver));
}

Lexicon::Lexicon(bool british, LexiconDictionary gold, LexiconDictionary silver)
    : british_(british), golds_(growDictionary(std::move(gold))), silvers_(growDictionary(std::move(silver))) {}

// Currency symbol mapped to its unit and sub-unit words, which getNumber and appendCurrency look
// up like any other word.
const std::unordered_map<std::string, std::pair<std::string, std::string>>& Lexicon::currencies() {
  static const std::unordered_map<std::string, std::pair<std::string, std::string>> m{
      {"$", {"dollar", "cent"}}, {"\u00A3", {"pound", "pence"}}, {"\u20AC", {"euro", "cent"}}};
  return m;
}

// The returned pointer stays valid while this lexicon lives, since the dictionaries are not
// changed after construction.
const LexiconValue* Lexicon::gold(std::string_view key) const {
  auto it = golds_.find(std::string(key));
  return it == golds_.end() ? nullptr : &it->second;
}
const LexiconValue* Lexicon::silver(std::string_view key) const {
  auto it = silvers_.find(std::string(key));
  return it == silvers_.end() ? nullptr : &it->second;
}

// ---- stress ----

std::optional<std::string> Lexicon::applyStress(const std::optional<std::string>& phonemes, std::optional<double> stress) {
  // Absent phonemes stay absent, and no requested stress leaves the text unchanged. Otherwise the
  // first rule below that matches the level s applies, and any other case returns the text
  // unchanged.
  if (!phonemes) return std::nullopt;
  if (!stress) return phonemes;
  const std::string& ps = *phonemes;
  const double s = *stress;
  const bool hasPrimary = contains(ps, kPrimary);
  const bool hasSecondary = contains(ps, kSecondary);
  auto hasVowel = [&] {
    for (auto c : chars(ps))
      if (vowelSet().count(c)) return true;
    return false;
  };
  // Moves each stress mark to just before the next vowel after it.
  auto restress = [](const std::string& text) {
    const auto cs = chars(text);
    std::vector<std::pair<double, std::size_t>> pos(cs.size());
    for (std::size_t i = 0; i < cs.size(); ++i) {
      pos[i] = {static_cast<double>(i), i};
      if (cs[i] == kPrimary || cs[i] == kSecondary) {
        for (std::size_t j = i + 1; j < cs.size(); ++j)
          if (vowelSet().count(cs[j])) {
            // The key j - 0.5 sorts the mark between the vowel and the character before it. For a
            // secondary mark prefixed to "kat", the mark gets key 1.5 and the result is k, mark,
            // a, t. A mark with no vowel after it keeps its place.
            pos[i].first = static_cast<double>(j) - 0.5;
            break;
          }
      }
    }
    std::stable_sort(pos.begin(), pos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [p, i] : pos) out += cs[i];
    return out;
  };
  // Below -1, as used for "point" and the letter "O" in numbers, every stress mark is removed.
  if (s < -1) return detail::replaceAll(detail::replaceAll(ps, kPrimary, ""), kSecondary, "");
  // At -1, or at 0 or -0.5 when a primary mark exists, secondary marks are dropped and primaries
  // are demoted to secondary.
  if (s == -1 || ((s == 0 || s == -0.5) && hasPrimary))
    return detail::replaceAll(detail::replaceAll(ps, kSecondary, ""), kPrimary, kSecondary);
  // Levels 0, 0.5 and 1 give unmarked text a secondary mark before its first vowel; text with no
  // vowel comes back bare.
  if ((s == 0 || s == 0.5 || s == 1) && !hasPrimary && !hasSecondary) {
    if (!hasVowel()) return ps;
    return restress(std::string(kSecondary) + ps);
  }
  // At 1 or above, text with only secondary marks has them promoted to primary.
  if (s >= 1 && !hasPrimary && hasSecondary) return detail::replaceAll(ps, kSecondary, kPrimary);
  // Above 1, unmarked text gains a primary mark before its first vowel.
  if (s > 1 && !hasPrimary && !hasSecondary) {
    if (!hasVowel()) return ps;
    return restress(std::string(kPrimary) + ps);
  }
  return ps;
}

// ---- word lookup ----

std::string Lexicon::getParentTag(std::optional<NLTag> tag, std::string_view token) {
  // Reduces a tag to the coarse keys used inside table entries. The Penn tag's prefix selects
  // VERB, NOUN, ADV or ADJ; a missing or other tag gives XX.
  if (!tag) return "XX";
  const std::string p = pennTag(*tag, token);
  if (startsWith(p, "VB")) return "VERB";
  if (startsWith(p, "NN")) return "NOUN";
  if (startsWith(p, "ADV") || startsWith(p, "RB")) return "ADV";
  if (startsWith(p, "ADJ") || startsWith(p, "JJ")) return "ADJ";
  return "XX";
}

PhonemeRating Lexicon::getNNP(const std::string& word) const {
  std::string joined;
  // Spells the word from the gold entry of each uppercased letter; non-letters, and letters
  // without a string entry, add nothing. Level 0 leaves only secondary marks, and the last of them
  // is then promoted, so the last marked letter carries the main stress. A phoneme string is
  // always returned, empty when no letter matched, with rating 3.
  for (auto c : chars(word)) {
    if (!detail::isLetterChar(c)) continue;
    const LexiconValue* v = gold(detail::upper(c));
    if (v && v->kind == LexiconValue::Kind::string) joined += v->text;
  }
  std::string s = *applyStress(joined, 0.0);
  const std::size_t last = s.rfind(kSecondary);
  if (last != std::string::npos) s.replace(last, kSecondary.size(), kPrimary);
  return {s, 3};
}

bool Lexicon::isKnown(const std::string& word) const {
  // First, a word counts as known if it is in either dictionary or among the symbol words.
  // Otherwise only ASCII letters, apostrophes and hyphens qualify. Then a single character counts,
  // as does an all-caps word whose lowercase is in gold, or a word whose characters after the
  // first are all uppercase, such as "BBC".
  if (golds_.count(word) || symbolSet().count(word) || silvers_.count(word)) return true;
  const auto cs = chars(word);
  for (auto c : cs) {
    const char32_t s = detail::firstScalar(c);
    if (!(s == U'\'' || s == U'-' || (s >= U'A' && s <= U'Z') || (s >= U'a' && s <= U'z'))) return false;
  }
  if (cs.size() == 1) return true;
  if (word == detail::upper(word) && golds_.count(detail::lower(word))) return true;
  const std::string rest = word.substr(cs.empty() ? 0 : cs[0].size());
  return rest == detail::upper(rest);
}

PhonemeRating Lexicon::lookup(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                              const TokenContext* ctx) const {
  std::string w = word;
  bool proper = false;
  // An all-caps word missing from gold is looked up in lowercase; if it is also tagged a proper
  // noun, silver is skipped.
  if (word == detail::upper(word) && !golds_.count(word)) {
    w = detail::lower(word);
    proper = tag && isProperNoun(*tag);
  }
  const LexiconValue* v = gold(w);
  int rating = 4;
  if (!v && !proper) {
    v = silver(w);
    rating = 3;
  }
  std::optional<std::string> pron;
  if (v && v->kind == LexiconValue::Kind::table) {
    const std::string parent = getParentTag(tag, word);
    // When a context is passed with no following-vowel value and the entry has a "None" key, that
    // key is used; otherwise the coarse tag, then "DEFAULT". A found key holding a non-string
    // value gives no pronunciation and does not fall back to DEFAULT.
    const std::string key = ctx && !ctx->futureVowel && v->find("None") ? "None" : parent;
    if (const auto* e = v->find(key)) {
      pron = *e;
    } else if (const auto* d = v->find("DEFAULT")) {
      pron = *d;
    }
  } else if (v && v->kind == LexiconValue::Kind::string) {
    pron = v->text;
  }
  // With no pronunciation, or a proper noun whose pronunciation lacks a primary mark, the word is
  // spelled by getNNP, and the requested stress is not applied.
  if (!pron || (proper && !contains(*pron, kPrimary))) {
    PhonemeRating r = getNNP(w);
    if (r.phoneme) return r;
  }
  return {applyStress(pron, stress), rating};
}

PhonemeRating Lexicon::getSpecialCase(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                                      const TokenContext& ctx) const {
  // Fixed answers carry rating 4. An empty result means the word is not special, and getWord
  // carries on.
  auto fixed = [](std::string p) { return PhonemeRating{std::move(p), 4}; };
  auto goldString = [&](std::string_view key) -> std::optional<std::string> {
    const LexiconValue* v = gold(key);
    if (v && v->kind == LexiconValue::Kind::string) return v->text;
    return std::nullopt;
  };
  // Only punctuation-tagged "." and "/" are read; level -0.5 demotes any primary stress.
  if (tag == NLTag::punctuation && addSymbols().count(word)) return lookup(addSymbols().at(word), std::nullopt, -0.5, &ctx);
  if (symbolSet().count(word)) return lookup(symbolSet().at(word), std::nullopt, std::nullopt, &ctx);
  {
    // This handles dotted abbreviations. After the outer dots are trimmed, text with an inner dot
    // and only letters otherwise is spelled when every dot-separated part is under three
    // characters, as in "U.S.A."; longer parts give no special reading.
    std::size_t b = 0, e = word.size();
    while (b < e && word[b] == '.') ++b;
    while (e > b && word[e - 1] == '.') --e;
    const std::string noDots = removeAll(word, '.');
    if (word.substr(b, e - b).find('.') != std::string::npos && !noDots.empty()) {
      bool letters = true;
      for (auto c : chars(noDots)) letters = letters && detail::isLetterChar(c);
      if (letters) {
        std::size_t longest = 0;
        for (const auto& part : splitDropEmpty(word, '.')) longest = std::max(longest, detail::charCount(part));
        if (longest < 3) return getNNP(word);
        return {};
      }
    }
  }
  // The determiner gets the reduced form; any other tag, or none, gets the stressed form.
  if (word == "a" || word == "A") return fixed(tag == NLTag::determiner ? "\u0250" : "\u02C8A");
  if (word == "am" || word == "Am" || word == "AM") {
    // A noun-tagged "am" is spelled out. Otherwise the reduced form is used only for exactly
    // lowercase "am" with a known following-vowel value and no positive stress; any other case
    // takes gold's string for "am", or the default if gold has none.
    if (tag && startsWith(pennTag(*tag, word), "NN")) return getNNP(word);
    if (!ctx.futureVowel || word != "am" || (stress && *stress > 0)) return fixed(goldString("am").value_or("\u0250m"));
    return fixed("\u0250m");
  }
  if (word == "an" || word == "An" || word == "AN") {
    // Only all-caps "AN" tagged as a noun is spelled; every other "an" gets the same reduced form.
    if (word == "AN" && tag && startsWith(pennTag(*tag, word), "NN")) return getNNP(word);
    return fixed("\u0250n");
  }
  // The pronoun gets a secondary mark; other uses of "I" fall through.
  if (word == "I" && tag && isPersonalPronoun(*tag, word)) return fixed("\u02CCI");
  if ((word == "by" || word == "By" || word == "BY") && getParentTag(tag, word) == "ADV") return fixed("b\u02C8I");
  if (word == "to" || word == "To" || (word == "TO" && tag == NLTag::preposition)) {
    // With no following-vowel value, gold's string for "to" or a fixed default is used; otherwise
    // a following vowel and a following consonant choose different forms. All-caps "TO" is special
    // only when tagged a preposition.
    if (!ctx.futureVowel) return fixed(goldString("to").value_or("to"));
    return fixed(*ctx.futureVowel ? "t\u028A" : "t\u0259");
  }
  if (word == "in" || word == "In" || (word == "IN" && (!tag || !isProperNoun(*tag)))) {
    // The unstressed form needs a preposition tag and a known following-vowel value, whichever it
    // is; otherwise the stressed form is used.
    const bool plain = tag && ctx.futureVowel && tag == NLTag::preposition;
    return fixed(plain ? "\u026An" : "\u02C8\u026An");
  }
  if (word == "the" || word == "The" || (word == "THE" && tag == NLTag::determiner))
    return fixed(ctx.futureVowel == true ? "\u00F0i" : "\u00F0\u0259");
  if (tag == NLTag::preposition) {
    const std::string l = detail::lower(word);
    // A preposition ending in "vs" or "vs." is read as "versus".
    if (endsWith(l, "vs") || endsWith(l, "vs.")) return lookup("versus", std::nullopt, std::nullopt, &ctx);
  }
  if (word == "used" || word == "Used" || word == "USED") {
    const LexiconValue* v = gold("used");
    if (v && v->kind == LexiconValue::Kind::table) {
      // The table's VBD entry applies only to a verb or adjective followed by "to"; otherwise
      // DEFAULT is used. Without a gold table for "used", the word is not special.
      if ((tag == NLTag::verb || tag == NLTag::adjective) && ctx.futureTo) {
        if (const auto* e = v->find("VBD"); e && *e) return fixed(**e);
      }
      if (const auto* d = v->find("DEFAULT"); d && *d) return fixed(**d);
    }
    return {};
  }
  return {};
}

// ---- stems ----

std::optional<std::string> Lexicon::pluralizeS(const std::optional<std::string>& ps) const {
  // Empty or absent input gives nothing. The last character picks the ending: the first set adds
  // s, the second adds a variant-specific vowel before z, and any other character adds z.
  if (!ps || ps->empty()) return std::nullopt;
  const std::string last = lastChar(*ps);
  if (inSet("ptkf\u03B8", last)) return *ps + "s";
  if (inSet("sz\u0283\u0292\u02A7\u02A4", last)) return *ps + (british_ ? "\u026A" : "\u1D7B") + "z";
  return *ps + "z";
}

// The last character picks the ending: the first set adds t, d adds a vowel and d, and anything
// but t adds d. For a final t, British text or a one-character input adds a vowel and d. In
// American text, a t after a usTaus character is replaced; any other t gets a different vowel and
// d.
std::optional<std::string> Lexicon::pastEd(const std::optional<std::string>& ps) const {
  if (!ps || ps->empty()) return std::nullopt;
  const std::string last = lastChar(*ps);
  if (inSet("pkf\u03B8\u0283s\u02A7", last)) return *ps + "t";
  if (last == "d") return *ps + (british_ ? "\u026Ad" : "\u1D7Bd");
  if (last != "t") return *ps + "d";
  const auto cs = chars(*ps);
  if (british_ || cs.size() < 2) return *ps + "\u026Ad";
  if (inSet(usTaus(), cs[cs.size() - 2])) return detail::dropLast(*ps, 1) + "\u027E\u1D7Bd";
  return *ps + "\u1D7Bd";
}

std::optional<std::string> Lexicon::progIng(const std::optional<std::string>& ps) const {
  if (!ps || ps->empty()) return std::nullopt;
  const auto cs = chars(*ps);
  if (british_) {
    // British text ending in either of these two symbols has no -ing form, so stem_ing then
    // reports no phonemes.
    if (cs.back() == "\u0259" || cs.back() == "\u02D0") return std::nullopt;
    return *ps + "\u026A\u014B";
  }
  // In American text, a t after a usTaus character is replaced, as in pastEd.
  if (cs.size() > 1 && cs.back() == "t" && inSet(usTaus(), cs[cs.size() - 2]))
    return detail::dropLast(*ps, 1) + "\u027E\u026A\u014B";
  return *ps + "\u026A\u014B";
}

PhonemeRating Lexicon::stem_s(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                              const TokenContext* ctx) const {
  const std::size_t n = detail::charCount(word);
  // Stems are tried in order, and each must pass isKnown. First the final "s" is dropped, unless
  // the word ends in "ss" ("cats" to "cat"). Next "'s" is dropped, or "es" from words over four
  // characters not ending "ies" ("boxes" to "box"). Last, "ies" becomes "y" ("cities" to "city").
  // The stem's rating is kept, and its phonemes get the plural ending.
  if (n < 3 || !endsWith(word, "s")) return {};
  std::string stem;
  if (!endsWith(word, "ss") && isKnown(detail::dropLast(word, 1))) {
    stem = detail::dropLast(word, 1);
  } else if ((endsWith(word, "'s") || (n > 4 && endsWith(word, "es") && !endsWith(word, "ies"))) &&
             isKnown(detail::dropLast(word, 2))) {
    stem = detail::dropLast(word, 2);
  } else if (n > 4 && endsWith(word, "ies") && isKnown(detail::dropLast(word, 3) + "y")) {
    stem = detail::dropLast(word, 3) + "y";
  } else {
    return {};
  }
  const PhonemeRating r = lookup(stem, tag, stress, ctx);
  return {pluralizeS(r.phoneme), r.rating};
}

PhonemeRating Lexicon::stem_ed(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                               const TokenContext* ctx) const {
  const std::size_t n = detail::charCount(word);
  // Words under four characters never match. Dropping the final "d" is tried first, unless the
  // word ends in "dd" ("baked" to "bake"). Then "ed" is dropped from words over four characters
  // that do not end in "eed" ("jumped" to "jump").
  if (n < 4 || !endsWith(word, "d")) return {};
  std::string stem;
  if (!endsWith(word, "dd") && isKnown(detail::dropLast(word, 1))) {
    stem = detail::dropLast(word, 1);
  } else if (n > 4 && endsWith(word, "ed") && !endsWith(word, "eed") && isKnown(detail::dropLast(word, 2))) {
    stem = detail::dropLast(word, 2);
  } else {
    return {};
  }
  const PhonemeRating r = lookup(stem, tag, stress, ctx);
  return {pastEd(r.phoneme), r.rating};
}

PhonemeRating Lexicon::stem_ing(const std::string& word, std::optional<NLTag> tag, std::optional<double> stress,
                                const TokenContext* ctx) const {
  const std::size_t n = detail::charCount(word);
  if (n < 5 || !endsWith(word, "ing")) return {};
  std::string stem;
  const std::string base = detail::dropLast(word, 3);
  auto doubled = [&] {
    // ([bcdgklmnprstvxz])\1ing$ or cking$
    if (endsWith(word, "cking")) return true;
    if (base.size() < 2) return false;
    const char a = base[base.size() - 1], b = base[base.size() - 2];
    return a == b && std::string_view("bcdgklmnprstvxz").find(a) != std::string_view::npos;
  };
  // Tried in order: the bare stem, only for words over five characters ("jumping" to "jump"); the
  // stem plus "e" ("making" to "make"); then, from six characters, a doubled consonant or "cking"
  // drops one more letter ("running" to "run").
  if (n > 5 && isKnown(base)) {
    stem = base;
  } else if (isKnown(base + "e")) {
    stem = base + "e";
  } else if (n >= 6 && doubled() && isKnown(detail::dropLast(word, 4))) {
    stem = detail::dropLast(word, 4);
  } else {
    return {};
  }
  const PhonemeRating r = lookup(stem, tag, stress, ctx);
  return {progIng(r.phoneme), r.rating};
}

// ---- numbers ----

bool Lexicon::isPlainDigits(std::string_view s) {
  // An empty string is not plain digits; every character must pass detail::isNumericChar.
  if (s.empty()) return false;
  for (auto c : chars(s))
    if (!detail::isNumericChar(c)) return false;
  return true;
}

bool Lexicon::isNumber(const std::string& word, bool is_head) {
  // At least one numeric character is needed. At most one suffix is removed, the first in list
  // order, so "1990s" checks "1990" and "3rd" checks "3". The rest may hold only digits, commas
  // and dots, plus a leading minus on a head token.
  bool any = false;
  for (auto c : chars(word)) any = any || detail::isNumericChar(c);
  if (!any) return false;
  std::string w = word;
  for (std::string_view suf : {"ing", "'d", "ed", "'s", "st", "nd", "rd", "th", "s"})
    if (endsWith(w, suf)) {
      w.resize(w.size() - suf.size());
      break;
    }
  const auto cs = chars(w);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (detail::isNumericChar(cs[i]) || cs[i] == "," || cs[i] == ".") continue;
    if (i == 0 && is_head && cs[i] == "-") continue;
    return false;
  }
  return true;
}

bool Lexicon::isCurrency(std::string_view s) {
  // Money text has no dot, or one dot whose last piece has at most two characters or is all zeros.
  // "12.50" and "12.000" pass; "12.345" and "1.2.3" do not.
  const std::size_t dots = countOf(s, '.');
  if (dots == 0) return true;
  if (dots > 1) return false;
  const auto parts = splitDropEmpty(s, '.');
  if (parts.empty()) return false;
  const std::string& last = parts.back();
  if (detail::charCount(last) <= 2) return true;
  return std::all_of(last.begin(), last.end(), [](char c) { return c == '0'; });
}

PhonemeRating Lexicon::getNumber(const std::string& input, const std::optional<std::string>& currency, bool is_head,
                                 const std::string& num_flags) const {
  std::string word = input;
  std::string suffix;
  {
    // Trailing lowercase letters and apostrophes become the suffix, so "1990s" splits into "1990"
    // and "s" and "21st" into "21" and "st".
    std::size_t k = word.size();
    while (k > 0 && ((word[k - 1] >= 'a' && word[k - 1] <= 'z') || word[k - 1] == '\'')) --k;
    suffix = word.substr(k);
    word.resize(k);
  }
  // Each word read adds its phonemes and rating here; the result joins them with spaces and keeps
  // the lowest rating.
  std::vector<std::pair<std::string, int>> result;
  auto appendLookup = [&](const std::string& w, std::optional<double> stress) {
    const PhonemeRating r = lookup(w, std::nullopt, stress, nullptr);
    if (r.phoneme && r.rating) result.emplace_back(*r.phoneme, *r.rating);
  };
  // Without '&', "and" is dropped, and 'n' then adds a short ending to the previous word instead;
  // 'a' reads a leading "one" of several words as a reduced form.
  const bool hasAnd = num_flags.find('&') != std::string::npos;
  const bool hasN = num_flags.find('n') != std::string::npos;
  const bool hasA = num_flags.find('a') != std::string::npos;
  // With escape set, the text is already words. Otherwise it is read as an integer, then as a
  // decimal, and falls back to its own letter runs. "point" gets level -2, which strips its marks.
  auto extendNum = [&](const std::string& text, bool first, bool escape) {
    std::vector<std::string> words;
    if (escape) {
      words = letterRuns(text);
    } else if (const auto i = parseInt(text)) {
      words = letterRuns(num2Words_.toDecimal(*i));
    } else if (const auto d = parseDouble(text)) {
      words = letterRuns(num2Words_.toDecimal(*d));
    } else {
      words = letterRuns(text);
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "and" && !hasAnd) {
        if (hasN && !result.empty()) result.back().first += "\u0259n";
        continue;
      }
      if (first && i == 0 && words.size() > 1 && w == "one" && hasA) {
        result.emplace_back("\u0259", 4);
        continue;
      }
      const PhonemeRating r = lookup(w, std::nullopt, w == "point" ? std::optional<double>(-2) : std::nullopt, nullptr);
      if (r.phoneme && r.rating) result.emplace_back(*r.phoneme, *r.rating);
    }
  };

  // Only symbols listed in currencies() can take the money branch below.
  const bool knownCurrency = currency && currencies().count(*currency);
  if (startsWith(word, "-")) {
    appendLookup("minus", std::nullopt);
    word = word.substr(1);
  }
  const std::size_t dots = countOf(word, '.');
  // Plain digits with st, nd, rd or th read as an ordinal, so "21st" gives the words of
  // toOrdinal(21). Four digits not starting with 0, with no minus read and no known currency, read
  // as a year, so "1984" gives "nineteen eighty-four".
  if (isPlainDigits(word) && !suffix.empty() && isOrdinalSuffix(suffix)) {
    if (const auto n = parseInt(word)) extendNum(num2Words_.toOrdinal(*n), true, true);
  } else if (result.empty() && detail::charCount(word) == 4 && !knownCurrency && isPlainDigits(word) &&
             !startsWith(word, "0")) {
    // A leading zero is a code, not a year: "0123" is read digit by digit below.
    if (const auto n = parseInt(word)) extendNum(num2Words_.toYear(*n), true, true);
  } else if (!is_head && dots == 0) {
    // A non-head token without dots drops its commas. A leading 0, or more than three digits, is
    // read digit by digit. Three digits not ending in "00" split: "305" reads three, the letter O,
    // five, and "315" reads three, fifteen. Anything else, such as "300" or "42", is read whole.
    const std::string num = removeAll(word, ',');
    const auto cs = chars(num);
    if (startsWith(num, "0") || cs.size() > 3) {
      for (auto c : cs) extendNum(std::string(c), false, false);
    } else if (cs.size() == 3 && !endsWith(num, "00")) {
      extendNum(std::string(cs[0]), true, false);
      if (cs[1] == "0") {
        appendLookup("O", -2);
        extendNum(std::string(cs[2]), false, false);
      } else {
        extendNum(std::string(cs[1]) + std::string(cs[2]), false, false);
      }
    } else {
      extendNum(num, true, false);
    }
  } else if (dots > 1 || (!is_head && dots > 0)) {
    bool first = true;
    for (const auto& part : splitDropEmpty(removeAll(word, ','), '.')) {
      const auto cs = chars(part);
      bool nonZeroAfterFirst = false;
      for (std::size_t i = 1; i < cs.size(); ++i) nonZeroAfterFirst = nonZeroAfterFirst || cs[i] != "0";
      if (startsWith(part, "0") || (cs.size() != 2 && nonZeroAfterFirst)) {
        for (auto c : cs) extendNum(std::string(c), false, false);
      } else {
        extendNum(part, first, false);
      }
      first = false;
    }
  } else if (knownCurrency && isCurrency(word)) {
    const auto& [unit, subUnit] = currencies().at(*currency);
    // The text is split at the dot into units and sub-units: "$12.50" reads twelve dollars and
    // fifty cents, "$5" only units, "$0.50" only sub-units. A count of 1 and "pence" stay
    // singular; other unit words are pluralized by stem_s with rating 4.
    const auto parts = splitDropEmpty(removeAll(word, ','), '.');
    // A part beyond 64 bits does not parse: no reading rather than "zero dollars".
    const auto wholeParsed = parts.empty() ? std::optional<std::int64_t>(0) : parseInt(parts[0]);
    const auto fractionParsed = parts.size() < 2 ? std::optional<std::int64_t>(0) : parseInt(parts[1]);
    const bool tooLong = (!parts.empty() && !wholeParsed && isPlainDigits(parts[0])) ||
                         (parts.size() > 1 && !fractionParsed && isPlainDigits(parts[1]));
    const std::int64_t whole = wholeParsed.value_or(0);
    const std::int64_t fraction = fractionParsed.value_or(0);
    std::vector<std::pair<std::int64_t, std::string>> pairs{{whole, unit}, {fraction, subUnit}};
    // An overflowing digit part clears every pair, so nothing is read; a non-digit part that fails
    // to parse counts as 0.
    if (tooLong) pairs.clear();
    else if (fraction == 0) pairs.resize(1);
    else if (whole == 0) pairs.erase(pairs.begin());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) appendLookup("and", std::nullopt);
      extendNum(std::to_string(pairs[i].first), i == 0, false);
      if (pairs[i].first == 1 || pairs[i].first == -1 || pairs[i].second == "pence") {
        appendLookup(pairs[i].second, std::nullopt);
      } else {
        const PhonemeRating r = stem_s(pairs[i].second + "s", std::nullopt, std::nullopt, nullptr);
        if (r.phoneme) result.emplace_back(*r.phoneme, 4);
      }
    }
  } else {
    // Remaining forms. Plain digits read as a cardinal. A leading dot reads "point" and each
    // digit. Other dotted text reads as a decimal ("3.14" gives three point one four). A
    // comma-grouped integer reads as a cardinal, or as an ordinal with an ordinal suffix. Text
    // that fails to parse falls back to its own letter runs.
    std::string t;
    if (isPlainDigits(word)) {
      const auto n = parseInt(word);
      t = n ? num2Words_.toDecimal(*n) : word;
    } else if (word.find('.') != std::string::npos) {
      const std::string noCommas = removeAll(word, ',');
      if (startsWith(noCommas, ".")) {
        std::vector<std::string> digits;
        for (char c : noCommas.substr(1))
          if (c >= '0' && c <= '9') digits.push_back(num2Words_.toDecimal(static_cast<std::int64_t>(c - '0')));
        t = "point " + join(digits, " ");
      } else {
        const auto d = parseDouble(noCommas);
        t = d ? num2Words_.toDecimal(*d) : word;
      }
    } else {
      const auto n = parseInt(removeAll(word, ','));
      t = !n ? word : isOrdinalSuffix(suffix) ? num2Words_.toOrdinal(*n) : num2Words_.toDecimal(*n);
    }
    extendNum(t, true, true);
  }

  if (result.empty()) return {};
  std::vector<std::string> ps;
  int rating = std::numeric_limits<int>::max();
  for (const auto& [p, r] : result) {
    ps.push_back(p);
    rating = std::min(rating, r);
  }
  std::optional<std::string> phonemes = join(ps, " ");
  std::optional<std::string> ended;
  // The suffix ending is applied to the joined text, so only its last word changes; "1990s"
  // pluralizes the year reading.
  if (suffix == "s" || suffix == "'s") ended = pluralizeS(phonemes);
  else if (suffix == "ed" || suffix == "'d") ended = pastEd(phonemes);
  else if (suffix == "ing") ended = progIng(phonemes);
  if (ended) phonemes = ended;
  return {phonemes, rating};
}

std::optional<std::string> Lexicon::appendCurrency(const std::optional<std::string>& phonemes,
                                                   const std::optional<std::string>& currency) const {
  // Adds the plural unit word after the phonemes for a known currency symbol; absent input or an
  // unknown symbol leaves the phonemes as they are.
  if (!phonemes || !currency) return phonemes;
  const auto it = currencies().find(*currency);
  if (it == currencies().end()) return phonemes;
  const PhonemeRating r = stem_s(it->second.first + "s", std::nullopt, std::nullopt, nullptr);
  if (r.phoneme) return *phonemes + " " + *r.phoneme;
  return phonemes;
}

// ---- transcription ----

PhonemeRating Lexicon::getWord(const std::string& input, std::optional<NLTag> tag, std::optional<double> stress,
                               const TokenContext& ctx) const {
  // Special words answer first, before any case folding.
  if (PhonemeRating r = getSpecialCase(input, tag, stress, ctx); r.phoneme) return r;
  std::string word = input;
  const std::string wl = detail::lower(word);
  const auto cs = chars(word);
  // Some capitalized or all-caps words are lowered: those of letters and apostrophes, absent as
  // written from both dictionaries, whose lowercase form is in a dictionary or yields a stem. So
  // "RUNNING" reads as "running". Proper nouns under eight characters keep their case.
  if (cs.size() > 1 && word != wl && !(tag && isProperNoun(*tag) && cs.size() < 8) && !golds_.count(word) &&
      !silvers_.count(word)) {
    bool letters = true;
    for (auto c : cs) letters = letters && (c == "'" || detail::isLetterChar(c));
    const std::string rest = word.substr(cs[0].size());
    if (letters && (word == detail::upper(word) || rest == detail::lower(rest))) {
      bool use = golds_.count(wl) || silvers_.count(wl);
      use = use || stem_s(wl, tag, stress, &ctx).phoneme || stem_ed(wl, tag, stress, &ctx).phoneme ||
            stem_ing(wl, tag, stress, &ctx).phoneme;
      if (use) word = wl;
    }
  }
  // Then, in order: direct lookup of a known word; a trailing "s'" read as "'s" ("dogs'" as
  // "dog's"); a trailing apostrophe dropped; and the -s, -ed and -ing stems. The -ing stem gets
  // level 0.5 when no stress was given.
  if (isKnown(word)) return lookup(word, tag, stress, &ctx);
  if (endsWith(word, "s'")) {
    const std::string form = detail::dropLast(word, 2) + "'s";
    if (isKnown(form)) return lookup(form, tag, stress, &ctx);
  }
  if (endsWith(word, "'")) {
    const std::string form = detail::dropLast(word, 1);
    if (isKnown(form)) return lookup(form, tag, stress, &ctx);
  }
  if (PhonemeRating r = stem_s(word, tag, stress, &ctx); r.phoneme) return r;
  if (PhonemeRating r = stem_ed(word, tag, stress, &ctx); r.phoneme) return r;
  return stem_ing(word, tag, stress ? stress : std::optional<double>(0.5), &ctx);
}

PhonemeRating Lexicon::transcribe(const MToken& token, const TokenContext& ctx) const {
  // The alias, when set, is read instead of the text; curly apostrophes become straight ones so
  // the apostrophe rules match.
  std::string word = token._.alias ? *token._.alias : token.text;
  word = detail::replaceAll(detail::replaceAll(word, "\u2018", "'"), "\u2019", "'");
  // Non-ASCII text is NFKC-normalized. Each non-ASCII digit whose numeric value is a whole number
  // from 0 to 9 then becomes that ASCII digit, so digits from other scripts reach isNumber and
  // getNumber.
  if (!detail::isAscii(word)) {
    word = platform::normalize(word, platform::NormalizationForm::nfkc);
    std::string mapped;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t start = pos;
      const char32_t c = platform::nextScalar(word, pos);
      if (c >= 0x80 && platform::isNumber(c)) {
        const double v = u_getNumericValue(static_cast<UChar32>(c));
        if (v != U_NO_NUMERIC_VALUE && v >= 0 && v <= 9 && v == std::floor(v)) {
          mapped += static_cast<char>('0' + static_cast<int>(v));
          continue;
        }
      }
      mapped.append(word, start, pos - start);
    }
    word = std::move(mapped);
  }
  std::optional<double> stress;
  // Lowercase words get no stress; all-caps words take the second value of capStresses_, and other
  // mixed-case words the first.
  if (word != detail::lower(word)) stress = word == detail::upper(word) ? capStresses_.second : capStresses_.first;
  const PhonemeRating r = getWord(word, token.tag, stress, ctx);
  // A word answer gets the currency's plural unit appended, then the token's own stress.
  if (r.phoneme) return {applyStress(appendCurrency(r.phoneme, token._.currency), token._.stress), r.rating};
  // Only when no word reading exists is the text tried as a number; if both fail, the result is
  // empty.
  if (isNumber(word, token._.is_head)) {
    const PhonemeRating n = getNumber(word, token._.currency, token._.is_head, token._.num_flags);
    return {applyStress(n.phoneme, token._.stress), n.rating};
  }
  return {};
}

}  // namespace sonarel
