#pragma once
// Gathers the configuration files a tokenizer needs from a model folder (or a
// hub repository snapshot): config.json, tokenizer.json, tokenizer_config.json
// with a separate chat template merged in, and fallbacks for a missing
// tokenizer class. The folder is read once, on a loading thread started by the
// constructor; every accessor waits for that one result and throws its error
// (hub::HubClientError).

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "Sources/Hub/HubApi.h"
#include "Sources/Tokenizers/Config.h"

namespace tokenizers {

class LanguageModelConfigurationFromHub {
 public:
  struct Configurations {
    std::optional<Config> modelConfig;      // config.json
    std::optional<Config> tokenizerConfig;  // tokenizer_config.json + separate chat template
    Config tokenizerData;                   // tokenizer.json
  };

  LanguageModelConfigurationFromHub(std::string modelName, std::string revision = "main",
                                    const hub::HubApi& hubApi = hub::HubApi::shared());
  explicit LanguageModelConfigurationFromHub(const std::filesystem::path& modelFolder,
                                             const hub::HubApi& hubApi = hub::HubApi::shared());

  std::optional<Config> modelConfig() const;
  Config tokenizerData() const;
  // The model configuration's "model_type" when it is a text.
  std::optional<std::string> modelType() const;
  // The tokenizer configuration after the tokenizer-class rules.
  std::optional<Config> tokenizerConfig() const;

  static Configurations loadConfig(const std::filesystem::path& modelFolder, const hub::HubApi& hubApi);
  static Configurations loadConfig(const std::string& modelName, const std::string& revision,
                                   const hub::HubApi& hubApi);
  // The built-in fallback tokenizer configuration for a model type (a dictionary).
  static std::optional<Config> fallbackTokenizerConfig(std::string_view modelType);
  // The same over given resource text (the JSON of "<type>_tokenizer_config.json"):
  // text that is not one JSON object counts as missing, after one line on
  // standard output.
  static std::optional<Config> fallbackTokenizerConfigFromResource(std::string_view resourceText);

 private:
  const Configurations& configurations() const;
  std::shared_future<Configurations> configPromise_;
};

}  // namespace tokenizers
