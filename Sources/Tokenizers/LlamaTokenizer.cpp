/*
 * Builds the Llama tokenizer on the general pre-trained tokenizer by rewriting tokenizer.json
 * before the base constructor sees it. Non-legacy mode drops the normaliser and installs a
 * Metaspace pre-tokenizer, and a TemplateProcessing post-processor is generated from the bos/eos
 * flags unless one already exists. In non-legacy mode, tokenize prepends the word-start mark
 * itself before calling the general tokenizer.
 */
#include "Sources/Tokenizers/LlamaTokenizer.h"

#include <utility>
#include <vector>

#include "Sources/Tokenizers/PostProcessor.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

namespace {

constexpr std::string_view wordStart = "\xE2\x96\x81";  // U+2581

Config metaspaceConfig() {
  return Config::makeDictionary({{"type", Config("Metaspace")},
                                 {"replacement", Config(wordStart)},
                                 {"add_prefix_space", Config(true)},
                                 {"prepend_scheme", Config("first")}});
}

Config rewrittenData(const Config& tokenizerConfig, const Config& tokenizerData) {
  // legacy defaults to true, so only an explicit false enables the rewrite; the constructor reads
  // the same key with the same default.
  const bool legacy = tokenizerConfig["legacy"].boolean(true);
  std::vector<std::pair<BinaryDistinctString, Config>> entries;
  if (auto d = tokenizerData.dictionary())
    for (auto [key, value] : *d) entries.emplace_back(BinaryDistinctString(key), value);
  // Keeps the file's key order: an existing key is overwritten in place and a new one is appended.
  auto set = [&](std::string_view key, const Config& value) {
    for (auto& e : entries)
      if (e.first.view() == key) {
        e.second = value;
        return;
      }
    entries.emplace_back(BinaryDistinctString(key), value);
  };
  if (!legacy) {
    std::erase_if(entries, [](const auto& e) { return e.first.view() == "normalizer"; });
    set("pre_tokenizer", metaspaceConfig());
  }
  if (auto processor = maybeUpdatePostProcessor(tokenizerConfig, tokenizerData["post_processor"]))
    set("post_processor", *processor);
  return Config(entries);
}

Config special(const std::string& token, int typeId) {
  return Config::makeDictionary(
      {{"SpecialToken", Config::makeDictionary({{"id", Config(token)}, {"type_id", Config(typeId)}})}});
}
Config sequence(const char* id, int typeId) {
  return Config::makeDictionary({{"Sequence", Config::makeDictionary({{"id", Config(id)}, {"type_id", Config(typeId)}})}});
}

}  // namespace

std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig, const Config& processorConfig) {
  auto existing = PostProcessorFactory::fromConfig(processorConfig);
  // An existing TemplateProcessing is left alone; any other post-processor, or none, is replaced.
  if (existing && dynamic_cast<const TemplateProcessing*>(existing.get())) return std::nullopt;

  // A token may be given as a plain string or as an object with a content string.
  auto tokenOf = [&](const char* key) -> std::optional<std::string> {
    const Config v = tokenizerConfig[key];
    if (auto s = v.string()) return s;
    return v["content"].string();
  };
  const bool addBos = tokenizerConfig["add_bos_token"].boolean(false);
  const auto bos = tokenOf("bos_token");
  if (addBos && !bos) throw TokenizerError::mismatchedConfig("add_bos_token is True but bos_token is nil");
  const bool addEos = tokenizerConfig["add_eos_token"].boolean(false);
  const auto eos = tokenOf("eos_token");
  if (addEos && !eos) throw TokenizerError::mismatchedConfig("add_eos_token is True but eos_token is nil");

  // Example with both flags on, bos <s> and eos </s>: single is [<s>:0, A:0, </s>:0], and pair is
  // single followed by [<s>:1, B:1, </s>:1].
  std::vector<Config> single;
  if (addBos) single.push_back(special(*bos, 0));
  single.push_back(sequence("A", 0));
  if (addEos) single.push_back(special(*eos, 0));
  std::vector<Config> pair = single;
  if (addBos) pair.push_back(special(*bos, 1));
  pair.push_back(sequence("B", 1));
  if (addEos) pair.push_back(special(*eos, 1));
  return Config::makeDictionary(
      {{"type", Config("TemplateProcessing")}, {"single", Config(single)}, {"pair", Config(pair)}});
}

LlamaPreTrainedTokenizer::LlamaPreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                                   bool strict)
    : PreTrainedTokenizer(tokenizerConfig, rewrittenData(tokenizerConfig, tokenizerData), strict),
      isLegacy_(tokenizerConfig["legacy"].boolean(true)) {
  directEncode_ = isLegacy_;
}

std::vector<std::string> LlamaPreTrainedTokenizer::tokenize(std::string_view text) const {
  if (isLegacy_ || text.empty()) return tokenizeGeneral(text);
  // The mark is prepended exactly once; the reserve covers its three bytes.
  std::string marked(wordStart);
  marked.reserve(text.size() + 3);
  for (std::size_t at = 0; at < text.size();) {
    // A mark already present in the text becomes a plain space, so only the prepended one acts as
    // a word start.
    if (text.compare(at, wordStart.size(), wordStart) == 0) {
      marked += ' ';
      at += wordStart.size();
    } else {
      marked += text[at++];
    }
  }
  auto tokens = tokenizeGeneral(marked);
  // When the first token is the lone mark and the next is a special token, the mark is dropped, so
  // text that opens with a special token gets no leading word-start token.
  if (tokens.size() >= 2 && tokens[0] == wordStart && specialTokens().count(tokens[1])) tokens.erase(tokens.begin());
  return tokens;
}

}  // namespace tokenizers
