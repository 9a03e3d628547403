/*
 * Builds post-processors from configuration and runs them on token strings. The factory picks a
 * class by the "type" string, each constructor reads its own members and throws when a required
 * one is missing, and postProcess returns a new list without changing its inputs. Template,
 * Roberta and Bert processing add special-token texts only when addSpecialTokens is set, while the
 * byte-level stage only joins a pair. The Sequence stage builds its stages through the same
 * factory, so nesting recurses, and it hands the second sequence to the first stage that can join
 * it.
 */
#include "Sources/Tokenizers/PostProcessor.h"

#include "Platform/Text/Unicode.h"
#include "Sources/Tokenizers/Detail/ConfigAccess.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

using namespace detail;

// The checks run in order. A null configuration, or a missing or non-string "type", gives null. A
// known type builds its processor, and any other type string throws with that name in the message.
PostProcessorPtr PostProcessorFactory::fromConfig(const Config& config) {
  if (isNull(config)) return nullptr;
  auto type = stringMember(config, "type");
  if (!type) return nullptr;
  const std::string& t = *type;
  if (t == "TemplateProcessing") return std::make_shared<TemplateProcessing>(config);
  if (t == "ByteLevel") return std::make_shared<ByteLevelPostProcessor>(config);
  if (t == "RobertaProcessing") return std::make_shared<RobertaProcessing>(config);
  if (t == "BertProcessing") return std::make_shared<BertProcessing>(config);
  if (t == "Sequence") return std::make_shared<SequenceProcessing>(config);
  throw TokenizerConfigurationError("Unsupported PostProcessor type: " + t);
}

namespace {
void append(TokenStrings& out, const TokenStrings& more) { out.insert(out.end(), more.begin(), more.end()); }
}  // namespace

// ---- TemplateProcessing ----

std::vector<TemplateProcessing::Item> TemplateProcessing::readItems(const std::vector<Config>& items) {
  std::vector<Item> out;
  out.reserve(items.size());
  // Each configured item yields exactly one Item, so template order is kept. A SpecialToken id
  // makes it special, and a Sequence id of "A" or "B" picks that sequence. Any other item,
  // including a Sequence with another id, stays Kind::none and is skipped when processing.
  for (const auto& c : items) {
    Item item;
    if (auto id = stringMember(member(c, "SpecialToken"), "id")) {
      item.kind = Item::Kind::special;
      item.text = *id;
    } else if (auto seq = stringMember(member(c, "Sequence"), "id")) {
      if (*seq == "A") item.kind = Item::Kind::sequenceA;
      if (*seq == "B") item.kind = Item::Kind::sequenceB;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Both templates are required even if only single sequences are ever processed; either one missing
// throws before any items are read.
TemplateProcessing::TemplateProcessing(const Config& config) {
  auto single = listMember(config, "single");
  if (!single) throw TokenizerConfigurationError("Missing `single` processor configuration");
  auto pair = listMember(config, "pair");
  if (!pair) throw TokenizerConfigurationError("Missing `pair` processor configuration");
  single_ = readItems(*single);
  pair_ = readItems(*pair);
}

TokenStrings TemplateProcessing::postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                                             bool addSpecialTokens) const {
  // The pair template is chosen whenever a pair pointer is given, even one pointing to an empty
  // list. The reserve counts every item, so special items skipped without special tokens only
  // over-reserve.
  const auto& items = tokensPair ? pair_ : single_;
  TokenStrings out;
  out.reserve(tokens.size() + (tokensPair ? tokensPair->size() : 0) + items.size());
  // Example: the single template [CLS] A [SEP] with tokens {"hi"} gives {"[CLS]", "hi", "[SEP]"},
  // or just {"hi"} when addSpecialTokens is false.
  for (const auto& item : items) {
    switch (item.kind) {
      case Item::Kind::special:
        if (addSpecialTokens) out.push_back(item.text);
        break;
      case Item::Kind::sequenceA: append(out, tokens); break;
      case Item::Kind::sequenceB:
        // A B item in the single template finds no pair and adds nothing.
        if (tokensPair) append(out, *tokensPair);
        break;
      case Item::Kind::none: break;
    }
  }
  return out;
}

// ---- ByteLevel ----

// Byte-level tokens need no special tokens; a second sequence follows the first.
TokenStrings ByteLevelPostProcessor::postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                                                 bool) const {
  // addSpecialTokens is ignored. With no pair, or an empty one, a copy of the input list is
  // returned.
  if (!tokensPair || tokensPair->empty()) return tokens;
  TokenStrings out = tokens;
  append(out, *tokensPair);
  return out;
}

// ---- Roberta / Bert ----

namespace {

// Returns the (id, text) pair that tokenMember reads, or throws with the given message when the
// member is absent.
std::pair<std::uint64_t, std::string> requiredToken(const Config& config, const char* key, const char* message) {
  auto t = tokenMember(config, key);
  if (!t) throw TokenizerConfigurationError(message);
  return *t;
}

// Only tab or a Zs space separator counts, so newline characters are not horizontal space here.
bool isHorizontalSpace(char32_t c) {
  return c == 0x09 || platform::generalCategory(c) == platform::GeneralCategory::Zs;
}

// Decodes only the leading scalar. Callers pass a slice that starts at a grapheme boundary, so
// this is that grapheme's first scalar.
char32_t firstScalar(std::string_view s) {
  std::size_t i = 0;
  return platform::nextScalar(s, i);
}

// With a prefix space: leading and trailing whitespace runs shortened to one
// character (the last of the leading run, the first of the trailing run).
std::string trimKeepingOne(const std::string& token) {
  // Whitespace is judged per grapheme by its first scalar. b holds n+1 boundary offsets for n
  // graphemes, with b[n] as the end.
  auto b = platform::graphemeBoundaries(token);
  std::size_t n = b.size() - 1;
  auto white = [&](std::size_t k) { return platform::isWhiteSpace(firstScalar(std::string_view(token).substr(b[k]))); };
  std::size_t lead = 0;
  while (lead < n && white(lead)) ++lead;
  if (lead == n) return n <= 1 ? token : (n == 2 ? std::string() : token.substr(b[n - 1]));
  std::size_t trail = 0;
  while (trail < n - lead && white(n - 1 - trail)) ++trail;
  // Example: the graphemes " ", " ", "a", " " (n=4) give lead=2, trail=1, from=1 and to=4. The
  // result is " a ", keeping one leading and one trailing space.
  std::size_t from = lead > 0 ? lead - 1 : 0;
  std::size_t to = trail > 0 ? n - trail + 1 : n;
  return token.substr(b[from], b[to] - b[from]);
}

std::string trimHorizontal(const std::string& token) {
  auto b = platform::graphemeBoundaries(token);
  // Leading and then trailing graphemes whose first scalar is horizontal space are dropped. If all
  // of them are, lo meets hi and the result is empty; newlines at the edges are kept.
  std::size_t lo = 0, hi = b.size() - 1;
  auto h = [&](std::size_t k) { return isHorizontalSpace(firstScalar(std::string_view(token).substr(b[k]))); };
  while (lo < hi && h(lo)) ++lo;
  while (hi > lo && h(hi - 1)) --hi;
  return token.substr(b[lo], b[hi] - b[lo]);
}

}  // namespace

RobertaProcessing::RobertaProcessing(const Config& config) {
  sep_ = requiredToken(config, "sep", "Missing `sep` processor configuration");
  cls_ = requiredToken(config, "cls", "Missing `cls` processor configuration");
  // Both flags default to true when absent.
  trimOffset_ = boolMember(config, "trimOffset").value_or(true);
  addPrefixSpace_ = boolMember(config, "addPrefixSpace").value_or(true);
}

TokenStrings RobertaProcessing::postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                                            bool addSpecialTokens) const {
  TokenStrings a = tokens, b;
  if (tokensPair) b = *tokensPair;
  // Every token of both sequences is trimmed. With addPrefixSpace, one edge whitespace character
  // is kept on each side; otherwise horizontal spaces at the edges are removed.
  if (trimOffset_) {
    for (auto* seq : {&a, &b})
      for (auto& t : *seq) t = addPrefixSpace_ ? trimKeepingOne(t) : trimHorizontal(t);
  }
  TokenStrings out;
  // Without special tokens, the trimmed sequences are simply concatenated.
  if (!addSpecialTokens) {
    out = std::move(a);
    append(out, b);
    return out;
  }
  out.push_back(cls_.second);
  append(out, a);
  out.push_back(sep_.second);
  // The layout is cls A sep, then sep B sep for a non-empty pair, so {"a"} and {"b"} give cls a
  // sep sep b sep. An empty pair list adds nothing.
  if (tokensPair && !tokensPair->empty()) {
    out.push_back(sep_.second);
    append(out, b);
    out.push_back(sep_.second);
  }
  return out;
}

BertProcessing::BertProcessing(const Config& config) {
  sep_ = requiredToken(config, "sep", "Missing `sep` processor configuration");
  cls_ = requiredToken(config, "cls", "Missing `cls` processor configuration");
}

TokenStrings BertProcessing::postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                                         bool addSpecialTokens) const {
  TokenStrings out;
  // Without special tokens, the pair is appended as given, even when it is empty.
  if (!addSpecialTokens) {
    out = tokens;
    if (tokensPair) append(out, *tokensPair);
    return out;
  }
  out.push_back(cls_.second);
  append(out, tokens);
  out.push_back(sep_.second);
  // Unlike Roberta, a single separator sits between the sequences: cls A sep B sep.
  if (tokensPair && !tokensPair->empty()) {
    append(out, *tokensPair);
    out.push_back(sep_.second);
  }
  return out;
}

// ---- Sequence ----

SequenceProcessing::SequenceProcessing(const Config& config) {
  auto list = listMember(config, "processors");
  if (!list) throw TokenizerConfigurationError("Missing `processors` configuration");
  // Stages whose configuration yields null are dropped, and an unsupported type throws from the
  // factory.
  for (const auto& c : *list)
    if (auto p = PostProcessorFactory::fromConfig(c)) processors_.push_back(std::move(p));
}

TokenStrings SequenceProcessing::postProcess(const TokenStrings& tokens, const TokenStrings* tokensPair,
                                             bool addSpecialTokens) const {
  // A second sequence passes through byte-level stages untouched and goes to
  // the first stage that joins sequences, so a pair is never lost.
  TokenStrings current = tokens;
  const TokenStrings* pair = tokensPair;
  for (const auto& p : processors_) {
    // While the pair is still pending, byte-level stages are skipped. The first other stage
    // consumes the pair, and later stages get none. Example: [ByteLevel, Bert] runs Bert on A and
    // B.
    if (pair && dynamic_cast<const ByteLevelPostProcessor*>(p.get())) continue;
    current = p->postProcess(current, pair, addSpecialTokens);
    pair = nullptr;
  }
  // This is reached only when no stage took the pair, as with an empty stage list or only
  // byte-level stages. B is then appended unchanged.
  if (pair) append(current, *pair);
  return current;
}

}  // namespace tokenizers
