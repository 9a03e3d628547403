/*
 * Builds a tokenizer from a tokenizer configuration and its data tree, turns text into token ids
 * and back, and renders chat templates before encoding them. The constructor reads the added
 * tokens and builds the normaliser, pre-tokenizer, post-processor, decoder and model, in that
 * order. It then precomputes the ids the post-processor puts around a sequence and spots one known
 * byte-level pre-tokenizer layout. `encode` uses a direct path that appends ids between that
 * precomputed prefix and suffix, and falls back to `tokenize` plus the post-processor when no
 * frame exists. Compiled chat templates are shared across threads through a mutex-guarded cache
 * keyed by template text.
 */
#include "Sources/Tokenizers/PreTrainedTokenizer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Platform/JSON/Value.h"
#include "Sources/Tokenizers/ByteEncoder.h"
#include "Sources/Tokenizers/Detail/PreTrainedTokenizerSplit.h"
#include "Platform/Jinja/Template.h"
#include "Sources/Tokenizers/Decoder.h"
#include "Sources/Tokenizers/JsonJinja.h"
#include "Sources/Tokenizers/Normalizer.h"
#include "Sources/Tokenizers/PostProcessor.h"
#include "Sources/Tokenizers/PreTokenizer.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

namespace {

// Builds the result in one left-to-right pass, so replaced text is never scanned again, and leaves
// `text` untouched when nothing matches. For example, " ." to "." turns "a .b ." into "a.b.".
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (; at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last).append(to);
    last = at + from.size();
  }
  out.append(text, last);
  text = std::move(out);
}

// Markers that survive only a post-processor which leaves the sequence as it is
// (the white space around them notices any trimming).
const std::string markerA = " \x01\t ", markerB = " \x02\t ";

}  // namespace

// Maps a template's full text to its compiled form. The mutex lets const render calls on several
// threads share the map, and the shared_ptr keeps a template alive after the lock is released.
struct PreTrainedTokenizer::TemplateCache {
  mutable std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const platform::jinja::Template>> compiled;
};

// Ids the post-processor places before and after a single sequence.
struct PreTrainedTokenizer::Frame {
  std::vector<TokenId> prefix, suffix;
};

// Keeps one slot per input, with nullopt where a token has no id, so positions line up with
// `tokens`.
std::vector<std::optional<TokenId>> Tokenizer::convertTokensToIds(const std::vector<std::string>& tokens) const {
  std::vector<std::optional<TokenId>> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(convertTokenToId(t));
  return out;
}

std::vector<std::optional<std::string>> Tokenizer::convertIdsToTokens(std::span<const TokenId> ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (TokenId id : ids) out.push_back(convertIdToToken(id));
  return out;
}

PreTrainedTokenizer::~PreTrainedTokenizer() = default;

PreTrainedTokenizer::PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict)
    : templates_(std::make_unique<TemplateCache>()) {
  AddedTokenIds addedTokenIds;
  std::vector<AddedTokenPattern> patterns;
  // Entries without string content are ignored. An entry without an integer id still becomes a
  // match pattern but gets no id, and a repeated content string keeps the id of the later entry.
  const platform::json::Value added = tokenizerData["added_tokens"].json();
  added.forEachElement([&](const platform::json::Value& entry) {
    const Config e(entry);
    auto content = entry["content"].asString();
    if (!content) return;
    if (auto id = entry["id"].asInteger()) {
      addedTokenIds.insert_or_assign(std::string(*content), *id);
      if (e["special"].boolean(false)) specialTokens_.insert_or_assign(std::string(*content), *id);
    }
    patterns.push_back({std::string(*content), e["lstrip"].boolean(false), e["rstrip"].boolean(false)});
  });
  addedTokensMatcher_ = AddedTokensMatcher(patterns);
  // The added-token set and the longest length come only from entries that have an id, so a
  // section matched by an id-less pattern is encoded like ordinary text.
  for (const auto& entry : addedTokenIds) {
    addedTokens_.insert(entry.first);
    longestAddedToken_ = std::max(longestAddedToken_, entry.first.size());
  }
  for (const auto& entry : specialTokens_) specialTokenIds_.insert(entry.second);

  preTokenizer_ = PreTokenizerFactory::fromConfig(tokenizerData["pre_tokenizer"]);
  normalizer_ = NormalizerFactory::fromConfig(tokenizerData["normalizer"]);
  postProcessor_ = PostProcessorFactory::fromConfig(tokenizerData["post_processor"]);
  // The decoder receives the address of the added-token set, which is already filled above.
  decoder_ = DecoderFactory::fromConfig(tokenizerData["decoder"], &addedTokens_);
  cleanUpTokenizationSpaces_ = tokenizerConfig["clean_up_tokenization_spaces"].boolean(true);
  tokenizerConfig_ = tokenizerConfig;

  // The class name is required. Every "Fast" is removed, so "LlamaTokenizerFast" is looked up as
  // "LlamaTokenizer".
  auto className = tokenizerConfig["tokenizer_class"].string();
  if (!className) throw TokenizerError::missingTokenizerClassInConfig();
  std::string name = *className;
  replaceAll(name, "Fast", "");
  auto modelClass = TokenizerModel::knownTokenizer(name);
  // In strict mode an unknown class fails construction; otherwise a warning goes to stdout and BPE
  // is used.
  if (!modelClass) {
    if (strict) throw TokenizerError::unsupportedTokenizer(name);
    std::printf("Warning: Tokenizer model class %s is not registered, falling back to a standard BPE implementation.\n",
                name.c_str());
    std::fflush(stdout);
    modelClass = TokenizingModelClass::bpe;
  }
  model_ = TokenizerModel::make(*modelClass, tokenizerConfig, tokenizerData, addedTokenIds);
  // Both steps must run last: frames need `model_` to map tokens to ids, and the byte-level check
  // reads `normalizer_`.
  computeFrames();
  recogniseByteLevelSplit(tokenizerData["pre_tokenizer"]);
}

// Only a two-step Sequence qualifies: an isolated, non-inverted Split with a Regex pattern, then a
// ByteLevel step. Because `use_regex` and `add_prefix_space` default to true here, both must be
// present and false. If the scanner does not recognise the pattern, `byteLevelSplit_` stays null.
void PreTrainedTokenizer::recogniseByteLevelSplit(const Config& config) {
  // Split(known expression, isolated) then ByteLevel without its own expression or prefix space.
  if (config["type"].string() != "Sequence") return;
  auto list = config["pretokenizers"].array();
  if (!list || list->size() != 2) return;
  const Config split = (*list)[0], byteLevel = (*list)[1];
  if (split["type"].string() != "Split" || split["behavior"].string() != "Isolated" ||
      split["invert"].boolean(false))
    return;
  auto pattern = split["pattern"]["Regex"].string();
  if (!pattern) return;
  if (byteLevel["type"].string() != "ByteLevel" || byteLevel["use_regex"].boolean(true) ||
      byteLevel["add_prefix_space"].boolean(true))
    return;
  if (auto scanner = detail::WordSplitScanner::recognise(*pattern))
    byteLevelSplit_ = std::make_unique<detail::WordSplitScanner>(*scanner);
  // True when there is no normaliser or it is one of the four Unicode normal forms;
  // `encodeByteLevelSection` then skips normalising pure-ASCII sections.
  asciiIsNormalized_ = !normalizer_ || dynamic_cast<const NFCNormalizer*>(normalizer_.get()) ||
                       dynamic_cast<const NFDNormalizer*>(normalizer_.get()) ||
                       dynamic_cast<const NFKCNormalizer*>(normalizer_.get()) ||
                       dynamic_cast<const NFKDNormalizer*>(normalizer_.get());
}

// For each setting of special tokens, runs the post-processor on one marker and on two markers. A
// frame is kept only if the marker appears exactly once and the pair puts markerB right after
// markerA at the same position. For example, [<s>, A, </s>] yields prefix [id(<s>)] and suffix
// [id(</s>)]. On a mismatch `continue` leaves the frame null, so `encode` takes the general path;
// with no post-processor the frame is empty.
void PreTrainedTokenizer::computeFrames() {
  for (int withSpecial = 0; withSpecial < 2; ++withSpecial) {
    auto frame = std::make_unique<Frame>();
    if (postProcessor_) {
      const TokenStrings one = postProcessor_->postProcess({markerA}, nullptr, withSpecial != 0);
      const TokenStrings two = postProcessor_->postProcess({markerA, markerB}, nullptr, withSpecial != 0);
      std::size_t at = one.size(), seen = 0;
      for (std::size_t i = 0; i < one.size(); ++i)
        if (one[i] == markerA) at = i, ++seen;
      if (seen != 1 || two.size() != one.size() + 1 || two[at] != markerA || two[at + 1] != markerB) continue;
      for (std::size_t i = 0; i < one.size(); ++i) {
        if (i == at) continue;
        auto id = model_->convertTokenToId(one[i]);
        // Tokens the model cannot map are dropped, as the general path also drops them.
        if (id) (i < at ? frame->prefix : frame->suffix).push_back(*id);
      }
    }
    frames_[withSpecial] = std::move(frame);
  }
}

bool PreTrainedTokenizer::isAddedToken(std::string_view text) const {
  // The length test comes first, so long sections never build the temporary string for the lookup.
  return text.size() <= longestAddedToken_ && addedTokens_.count(std::string(text)) != 0;
}

std::vector<std::string> PreTrainedTokenizer::tokenize(std::string_view text) const { return tokenizeGeneral(text); }

// Sections from the added-token matcher are either added tokens, passed through as text, or
// ordinary text that is normalised, pre-tokenized and tokenized by the model. The pre-tokenizer
// option is true only for the first section.
std::vector<std::string> PreTrainedTokenizer::tokenizeGeneral(std::string_view text) const {
  std::vector<std::string_view> sections;
  if (addedTokensMatcher_.empty())
    sections.push_back(text);
  else
    addedTokensMatcher_.split(text, sections);
  std::vector<std::string> out;
  const bool fuse = model_->fuseUnknownTokens();
  const auto unknownId = model_->unknownTokenId();
  for (std::size_t k = 0; k < sections.size(); ++k) {
    const std::string_view section = sections[k];
    if (section.empty()) continue;  // an empty text has no words (a prefix-adding step would invent one)
    if (isAddedToken(section)) {
      out.emplace_back(section);
      continue;
    }
    const std::string normalized = normalizer_ ? normalizer_->normalize(section) : std::string(section);
    std::vector<std::string> words;
    if (preTokenizer_)
      words = preTokenizer_->preTokenize(std::string_view(normalized), PreTokenizerOptions{k == 0});
    else
      words.push_back(normalized);
    // Reset per section but carried across its words, so a run of unknown tokens keeps only its
    // first one.
    bool previousUnknown = false;
    for (const std::string& word : words)
      for (std::string& token : model_->tokenize(word)) {
        if (fuse) {
          const bool unknown = model_->convertTokenToId(token) == unknownId;
          if (unknown && previousUnknown) continue;
          previousUnknown = unknown;
        }
        out.push_back(std::move(token));
      }
  }
  return out;
}

namespace {

// Tests eight bytes at a time; memcpy avoids alignment requirements, and the mask picks each
// byte's high bit. Leftover bytes are checked one by one.
bool isAscii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// Each byte's byte-level character as UTF-8 (one or two bytes).
struct ByteSpelling {
  char bytes[2];
  std::uint8_t size;
};
// Built once on first use from the byte encoder table, copying at most two bytes per entry.
const std::array<ByteSpelling, 256>& byteSpellings() {
  static const std::array<ByteSpelling, 256> table = [] {
    std::array<ByteSpelling, 256> t{};
    for (int b = 0; b < 256; ++b) {
      const std::string& s = byteEncoderTable()[b];
      t[b].size = static_cast<std::uint8_t>(s.size());
      for (std::size_t i = 0; i < s.size() && i < 2; ++i) t[b].bytes[i] = s[i];
    }
    return t;
  }();
  return table;
}

}  // namespace

void PreTrainedTokenizer::encodeByteLevelSection(std::string_view section, std::vector<TokenId>& ids) const {
  std::string normalized;
  std::string_view input = section;
  // Normalising is skipped only when it is known to leave this ASCII section unchanged.
  if (normalizer_ && !(asciiIsNormalized_ && isAscii(section))) {
    normalized = normalizer_->normalize(section);
    input = normalized;
  }
  // Thread-local buffers are reused between calls on the same thread, so each call overwrites the
  // previous contents.
  thread_local std::vector<std::string_view> pieces;
  thread_local std::string word;
  byteLevelSplit_->split(input, pieces);
  const auto& spell = byteSpellings();
  for (std::string_view piece : pieces) {
    // Sizing for two output bytes per input byte covers the worst case. Both bytes are always
    // written but the cursor moves only by the spelling's size, so the next byte overwrites a
    // one-byte spelling's spare slot.
    word.resize(piece.size() * 2);
    char* o = word.data();
    for (unsigned char b : piece) {
      const ByteSpelling& s = spell[b];
      o[0] = s.bytes[0];
      o[1] = s.bytes[1];
      o += s.size;
    }
    // The word length is the cursor's distance from the start, for example 3 for one two-byte
    // spelling followed by one one-byte spelling.
    model_->appendIds(std::string_view(word.data(), static_cast<std::size_t>(o - word.data())), ids);
  }
}

// Produces the same ids as the general path but appends them to `ids` without building token
// strings. `normalized` and `words` are reused across sections.
void PreTrainedTokenizer::encodeDirect(std::string_view text, std::vector<TokenId>& ids) const {
  thread_local std::vector<std::string_view> sections;
  sections.clear();
  if (addedTokensMatcher_.empty())
    sections.push_back(text);
  else
    addedTokensMatcher_.split(text, sections);
  const bool fuse = model_->fuseUnknownTokens();
  const auto unknownId = model_->unknownTokenId();
  std::string normalized;
  std::vector<std::string> words;
  for (std::size_t k = 0; k < sections.size(); ++k) {
    const std::string_view section = sections[k];
    if (section.empty()) continue;
    if (isAddedToken(section)) {
      // An added-token section without a model id adds nothing.
      if (auto id = model_->convertTokenToId(section)) ids.push_back(*id);
      continue;
    }
    std::string_view input = section;
    // The recognised byte-level layout replaces both the pre-tokenizer and the per-section
    // normalising here.
    if (byteLevelSplit_) {
      encodeByteLevelSection(section, ids);
      continue;
    }
    if (normalizer_) {
      normalized = normalizer_->normalize(section);
      input = normalized;
    }
    const std::size_t start = ids.size();
    if (preTokenizer_) {
      words = preTokenizer_->preTokenize(input, PreTokenizerOptions{k == 0});
      for (const std::string& word : words) model_->appendIds(word, ids);
    } else {
      model_->appendIds(input, ids);
    }
    // Compacts this section's ids in place, dropping an unknown id when the id kept just before it
    // is also unknown. The `w > start` check confines this to the section: [5, U, U, 7, U] becomes
    // [5, U, 7, U]. Fusing runs only when the model has an unknown id.
    if (fuse && unknownId) {
      std::size_t w = start;
      for (std::size_t i = start; i < ids.size(); ++i)
        if (!(ids[i] == *unknownId && w > start && ids[w - 1] == *unknownId)) ids[w++] = ids[i];
      ids.resize(w);
    }
  }
}

std::vector<TokenId> PreTrainedTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  // Index 1 holds the frame with special tokens, index 0 the frame without.
  const Frame* frame = frames_[addSpecialTokens ? 1 : 0].get();
  std::vector<TokenId> ids;
  if (directEncode_ && frame) {
    // A capacity guess of about a third of the byte count plus eight; it does not limit the
    // output.
    ids.reserve(text.size() / 3 + 8);
    ids.insert(ids.end(), frame->prefix.begin(), frame->prefix.end());
    encodeDirect(text, ids);
    ids.insert(ids.end(), frame->suffix.begin(), frame->suffix.end());
    return ids;
  }
  // General path: token strings go through the post-processor, and tokens without ids are dropped.
  std::vector<std::string> tokens = tokenize(text);
  if (postProcessor_) tokens = postProcessor_->postProcess(tokens, nullptr, addSpecialTokens);
  ids.reserve(tokens.size());
  for (const auto& t : tokens)
    if (auto id = model_->convertTokenToId(t)) ids.push_back(*id);
  return ids;
}

std::string PreTrainedTokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (TokenId id : ids) {
    // Ids with no token are dropped silently, as are special ids when skipping is requested.
    if (skipSpecialTokens && specialTokenIds_.count(id)) continue;
    if (auto token = model_->convertIdToToken(id)) tokens.push_back(std::move(*token));
  }
  if (decoder_) tokens = decoder_->decode(tokens);
  std::string text;
  // The total length is summed first so the concatenation allocates once.
  std::size_t size = 0;
  for (const auto& t : tokens) size += t.size();
  text.reserve(size);
  for (const auto& t : tokens) text += t;
  return cleanUp(std::move(text));
}

std::string PreTrainedTokenizer::cleanUp(std::string text) const {
  if (!cleanUpTokenizationSpaces_) return text;
  // Rules run in this order, each over the whole text. For example, "do n't ." becomes "do n't."
  // after " ." and then "don't." after " n't".
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {" .", "."},     {" ?", "?"},     {" !", "!"},     {" ,", ","},     {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"},   {" 's", "'s"},   {" 've", "'ve"}, {" 're", "'re"},
  };
  for (const auto& [from, to] : rules) replaceAll(text, from, to);
  return text;
}

std::optional<TokenId> PreTrainedTokenizer::convertTokenToId(std::string_view token) const {
  return model_->convertTokenToId(token);
}

std::optional<std::string> PreTrainedTokenizer::convertIdToToken(TokenId id) const {
  return model_->convertIdToToken(id);
}

bool PreTrainedTokenizer::hasChatTemplate() const {
  // Any present non-null value counts, whatever its kind.
  auto member = tokenizerConfig_.member("chat_template");
  return member && !member->isNull();
}

}  // namespace tokenizers

namespace tokenizers {

// A literal template wins outright. A configuration template that is a single string is returned
// even when a name was asked for. Otherwise the list of {name, template} entries is searched: a
// requested name must exist, then "tool_use" is tried when tools are given, then "default";
// otherwise the missing-template error is raised.
std::string PreTrainedTokenizer::chooseTemplate(const std::optional<ChatTemplateArgument>& argument,
                                                bool haveTools) const {
  if (argument && argument->kind == ChatTemplateArgument::Kind::literal) return argument->text;
  const Config value = tokenizerConfig_["chat_template"];
  if (value.isNull()) throw TokenizerError::missingChatTemplate();
  if (auto text = value.string()) return *text;
  auto list = value.array();
  if (!list) throw TokenizerError::missingChatTemplate();
  std::unordered_map<std::string, std::string> named;
  for (const Config& entry : *list) {
    auto name = entry["name"].string();
    auto text = entry["template"].string();
    if (name && text) named.emplace(std::move(*name), std::move(*text));  // the first of a repeated name wins
  }
  if (argument) {
    auto it = named.find(argument->text);
    if (it == named.end())
      throw TokenizerError::chatTemplate("No chat template named \"" + argument->text +
                                         "\" was found in the tokenizer config");
    return it->second;
  }
  if (haveTools)
    if (auto it = named.find("tool_use"); it != named.end()) return it->second;
  if (auto it = named.find("default"); it != named.end()) return it->second;
  throw TokenizerError::missingChatTemplate();
}

std::string PreTrainedTokenizer::renderChatTemplate(const ChatValues& messages,
                                                    const std::optional<ChatTemplateArgument>& chatTemplate,
                                                    bool addGenerationPrompt, const std::optional<ChatValues>& tools,
                                                    const std::optional<ChatContext>& additionalContext) const {
  // Only a non-empty tool list steers the choice toward "tool_use", though any given list is still
  // passed to the template.
  const std::string text = chooseTemplate(chatTemplate, tools && !tools->empty());
  std::shared_ptr<const platform::jinja::Template> compiled;
  {
    std::lock_guard guard(templates_->lock);
    // The lock covers only the lookup, so renders of cached templates on other threads are not
    // held up.
    auto it = templates_->compiled.find(text);
    if (it != templates_->compiled.end()) compiled = it->second;
  }
  if (!compiled) {
    // Compiled outside the lock; the first one stored wins.
    auto made = std::make_shared<const platform::jinja::Template>(platform::jinja::Template::compile(text));
    std::lock_guard guard(templates_->lock);
    // When two threads compile the same text, `emplace` keeps the earlier entry and both render
    // with it.
    compiled = templates_->compiled.emplace(text, std::move(made)).first->second;
  }

  using J = platform::jinja::Value;
  platform::jinja::Context context;
  platform::jinja::List items;
  items.reserve(messages.size());
  for (const auto& m : messages) items.push_back(jinjaValue(m));
  // Messages and the generation flag are always set. Tools are set whenever a list is given, even
  // an empty one, and the extra context follows them in order.
  context.set("messages", J::list(std::move(items)));
  context.set("add_generation_prompt", J::boolean(addGenerationPrompt));
  if (tools) {
    platform::jinja::List toolItems;
    toolItems.reserve(tools->size());
    for (const auto& t : *tools) toolItems.push_back(jinjaValue(t));
    context.set("tools", J::list(std::move(toolItems)));
  }
  if (additionalContext)
    for (const auto& [key, value] : *additionalContext) context.set(key, jinjaValue(value));
  // Special-token variables come from the configuration after the extra context. A string is used
  // as is, a dictionary contributes its "content" string if it has one, a list keeps only its
  // string elements, and any other kind is converted directly.
  if (tokenizerConfig_.kind() == Config::Kind::dictionary) {
    for (const char* key : {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token",
                            "mask_token", "additional_special_tokens"}) {
      auto member = tokenizerConfig_.dictionary()->find(key);
      if (!member || member->isNull()) continue;
      const Config& v = *member;
      if (auto s = v.string()) {
        context.set(key, J::string(*s));
      } else if (v.kind() == Config::Kind::dictionary) {
        if (auto content = v["content"].string()) context.set(key, J::string(*content));
      } else if (auto list = v.array()) {
        platform::jinja::List strings;
        for (const Config& e : *list)
          if (auto s = e.string()) strings.push_back(J::string(*s));
        context.set(key, J::list(std::move(strings)));
      } else {
        context.set(key, v.jinjaValue());
      }
    }
  }
  return compiled->render(context);
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(const ChatValues& messages,
                                                            const std::optional<ChatTemplateArgument>& chatTemplate,
                                                            bool addGenerationPrompt, bool truncation,
                                                            std::optional<std::int64_t> maxLength,
                                                            const std::optional<ChatValues>& tools,
                                                            const std::optional<ChatContext>& additionalContext) const {
  const std::string rendered = renderChatTemplate(messages, chatTemplate, addGenerationPrompt, tools, additionalContext);
  // Encoded with the frame that omits special tokens; the template text is expected to contain
  // them.
  std::vector<TokenId> ids = encode(rendered, false);
  // A negative maximum keeps nothing.
  std::int64_t bound = maxLength ? std::max<std::int64_t>(*maxLength, 0) : static_cast<std::int64_t>(ids.size());
  if (auto modelMax = tokenizerConfig_["model_max_length"].integer()) bound = std::min(bound, *modelMax);
  // Nothing is cut unless truncation is requested; the non-negative check guards against a
  // negative model maximum.
  if (truncation && bound >= 0 && static_cast<std::size_t>(bound) < ids.size()) ids.resize(static_cast<std::size_t>(bound));
  return ids;
}

std::size_t PreTrainedTokenizer::compiledTemplateCount() const {
  // Read under the lock because renders on other threads may be inserting.
  std::lock_guard guard(templates_->lock);
  return templates_->compiled.size();
}

}  // namespace tokenizers
