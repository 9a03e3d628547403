/*
 * Builds a tokenizer from a pair of configuration values, a local model folder, or a hub
 * repository; the last two load tokenizer_config and tokenizer data through
 * LanguageModelConfigurationFromHub. Only the config-pair overload, and the repository overload
 * that calls it, check tokenizer_class for the Llama variant. The folder overloads always build
 * PreTrainedTokenizer. A missing tokenizer config raises missingConfig.
 */
#include "Sources/Tokenizers/AutoTokenizer.h"

#include "Sources/Tokenizers/LanguageModelConfigurationFromHub.h"
#include "Sources/Tokenizers/LlamaTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

namespace {
std::string withoutFast(std::string name) {
  // Erases every occurrence, e.g. "LlamaTokenizerFast" becomes "LlamaTokenizer". The search
  // restarts from the beginning after each erase.
  for (auto at = name.find("Fast"); at != std::string::npos; at = name.find("Fast")) name.erase(at, 4);
  return name;
}
}  // namespace

std::shared_ptr<Tokenizer> AutoTokenizer::from(const Config& tokenizerConfig, const Config& tokenizerData,
                                               bool strict) {
  // A missing or non-string class falls through to the plain tokenizer.
  if (auto name = tokenizerConfig["tokenizer_class"].string(); name && withoutFast(*name) == "LlamaTokenizer")
    return std::make_shared<LlamaPreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
  return std::make_shared<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

std::shared_ptr<Tokenizer> AutoTokenizer::from(const std::filesystem::path& modelFolder, const hub::HubApi& hubApi,
                                               bool strict) {
  LanguageModelConfigurationFromHub loader(modelFolder, hubApi);
  auto tokenizerConfig = loader.tokenizerConfig();
  if (!tokenizerConfig) throw TokenizerError::missingConfig();
  return std::make_shared<PreTrainedTokenizer>(*tokenizerConfig, loader.tokenizerData(), strict);
}

std::shared_ptr<Tokenizer> AutoTokenizer::from(const std::filesystem::path& modelFolder, bool strict) {
  // Uses the process-wide shared hub client.
  return from(modelFolder, hub::HubApi::shared(), strict);
}

std::shared_ptr<Tokenizer> AutoTokenizer::fromPretrained(const std::string& repoId, const std::string& revision,
                                                         const hub::HubApi& hubApi, bool strict) {
  LanguageModelConfigurationFromHub loader(repoId, revision, hubApi);
  auto tokenizerConfig = loader.tokenizerConfig();
  if (!tokenizerConfig) throw TokenizerError::missingConfig();
  // Routed through the config-pair overload, so here, unlike the folder path, the Llama class
  // check applies.
  return from(*tokenizerConfig, loader.tokenizerData(), strict);
}

}  // namespace tokenizers
