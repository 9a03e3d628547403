#pragma once
// Turns a model folder, a hub repository or two configuration values into a
// ready tokenizer.

#include <filesystem>
#include <memory>
#include <string>

namespace hub {
class HubApi;
}

namespace tokenizers {

class Config;
class Tokenizer;

struct AutoTokenizer {
  // "LlamaTokenizer" (with or without "Fast") builds the Llama variant.
  static std::shared_ptr<Tokenizer> from(const Config& tokenizerConfig, const Config& tokenizerData, bool strict);
  // The model service's road: always the plain pre-trained tokenizer.
  // Throws TokenizerError::missingConfig, hub::HubClientError and construction errors.
  static std::shared_ptr<Tokenizer> from(const std::filesystem::path& modelFolder, const hub::HubApi& hubApi,
                                         bool strict = true);
  static std::shared_ptr<Tokenizer> from(const std::filesystem::path& modelFolder, bool strict = true);
  static std::shared_ptr<Tokenizer> fromPretrained(const std::string& repoId, const std::string& revision,
                                                   const hub::HubApi& hubApi, bool strict = true);
};

}  // namespace tokenizers
