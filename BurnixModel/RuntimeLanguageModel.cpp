// The engine's loader on the language-model runtime: the factory loads a
// model directory (never downloading), and each request renders a system and
// a user message with thinking off, decodes greedily with the channel markers
// masked and streams the token loop's events.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BurnixModel/Engine.h"
#include "BurnixModel/TextRuntime.h"
#include "BurnixModel/TokenLoopStream.h"
#include "Libraries/OrvaneCommon/Chat/Chat.h"
#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/TokenIterator.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/ModelContainer.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"
#include "Libraries/OrvaneCommon/UserInput/UserInputProcessor.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Platform/JSON/Value.h"

namespace burnix {

namespace {

// The model's channel markers, in this order, where the vocabulary has them.
std::vector<std::int32_t> channelTokenIds(const orvane::Tokenizer& tokenizer) {
  std::vector<std::int32_t> ids;
  for (const char* marker : {"<|channel>", "<channel|>"})
    if (std::optional<std::int64_t> id = tokenizer.convertTokenToId(marker)) ids.push_back(static_cast<std::int32_t>(*id));
  return ids;
}

// Greedy decoding with no penalties and the default cache and prefill.
orvane::GenerateParameters greedyParameters(std::int64_t maxTokens) {
  orvane::GenerateParameters parameters;
  parameters.maxTokens = maxTokens;
  parameters.temperature = 0;
  parameters.topP = 1.0f;
  parameters.topK = 0;
  parameters.minP = 0;
  parameters.toolCallPolicy = {orvane::ToolCallRecoveryPolicy::conservative, orvane::ToolCallValidationPolicy::permissive};
  return parameters;
}

class RuntimeLanguageModelContainer final : public LanguageModelContainer {
 public:
  explicit RuntimeLanguageModelContainer(std::shared_ptr<orvane::ModelContainer> container)
      : container_(std::move(container)) {}

  // While the container is held: the input, the prompt's prefill and the
  // first token; the token loop then runs on its own worker.
  std::unique_ptr<GenerationStream> generate(const std::string& system, const std::string& user,
                                             std::int64_t maxTokens) override {
    return container_->perform([&](orvane::ModelContext& context) {
      std::vector<orvane::Chat::Message> chat = {orvane::Chat::Message::system(system),
                                                 orvane::Chat::Message::user(user)};
      using platform::json::Value;
      orvane::UserInput input(std::move(chat), orvane::UserInput::Processing{}, std::nullopt,
                              Value::object({{"enable_thinking", Value(false)}}));
      orvane::LMInput prepared = context.processor->prepare(input);

      orvane::GenerationComponents components;
      components.logitProcessorFactory = [ids = channelTokenIds(*context.tokenizer)] {
        return std::make_unique<SuppressedTokens>(ids);
      };
      const orvane::GenerateParameters parameters = greedyParameters(maxTokens);
      auto iterator = std::make_unique<orvane::TokenIterator>(prepared, context.model, std::nullopt, std::nullopt,
                                                              parameters, components);
      return startTokenLoop(static_cast<std::int64_t>(prepared.text.tokens.size()), context.configuration,
                            context.tokenizer, std::move(iterator), parameters.toolCallPolicy);
    });
  }

 private:
  std::shared_ptr<orvane::ModelContainer> container_;
};

class RuntimeLanguageModelLoader final : public LanguageModelLoader {
 public:
  std::shared_ptr<LanguageModelContainer> load(const std::string& directory,
                                               const std::set<std::string>& extraEOSTokens) override {
    orvane::ModelConfiguration::Settings settings;
    settings.extraEOSTokens = extraEOSTokens;
    const orvane::ModelConfiguration configuration(std::filesystem::path(directory), std::move(settings));
    NoDownloads downloads;
    TransformersLoader tokenizers;
    auto container = orvane::LLMModelFactory::shared()->loadContainer(
        downloads, tokenizers, configuration, /*useLatest=*/false, [](const orvane::Progress&) {});
    return std::make_shared<RuntimeLanguageModelContainer>(std::move(container));
  }
};

}  // namespace

std::shared_ptr<LanguageModelLoader> defaultLanguageModelLoader() {
  static const auto loader = std::make_shared<RuntimeLanguageModelLoader>();
  return loader;
}

}  // namespace burnix
