#pragma once
// The factory of the text-only language models: the table from a config.json
// "model_type" to the family that builds it, and the load step that turns a
// model directory into a ModelContext (model, tokenizer, chat conventions and
// input processor). The runtime finds the factory by the class name
// "OrvaneLLM.TrampolineModelFactory".

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/ModelFactory.h"
#include "Libraries/OrvaneCommon/ModelFactoryRegistry.h"
#include "Libraries/OrvaneCommon/Registries/ModelTypeRegistry.h"
#include "Libraries/OrvaneLLM/LoRAModel.h"

namespace orvane {

class ChatConventionsRegistry;

struct LLMTypeRegistry {
  // Made once on first use; the same table ever after.
  static ModelTypeRegistry<LanguageModel>& shared();
};

// What a model directory declares before any weight or tokenizer file is
// read: its config.json, the model built from it (parameters not yet
// materialised) and the settled end-of-sequence ids, stop strings and chat
// conventions, exactly as a load would settle them.
struct LLMModelDescription {
  BaseConfiguration baseConfiguration;
  std::shared_ptr<LanguageModel> model;
  // generation_config.json's ids when it names some, else config.json's.
  std::set<std::int64_t> eosTokenIds;
  // The configuration's own united with generation_config.json's.
  std::set<std::string> stopStrings;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
};

class LLMModelFactory : public ModelFactory {
 public:
  using TypeRegistry = ModelTypeRegistry<LanguageModel>;

  LLMModelFactory(std::shared_ptr<TypeRegistry> typeRegistry, std::shared_ptr<AbstractModelRegistry> modelRegistry,
                  std::shared_ptr<ChatConventionsRegistry> conventionsRegistry);

  // Made once on first use from LLMTypeRegistry, LLMRegistry and
  // ChatConventionsRegistry's shared instances, in that order.
  static const std::shared_ptr<LLMModelFactory>& shared();

  TypeRegistry& typeRegistry() const { return *typeRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return *modelRegistry_; }
  ChatConventionsRegistry& conventionsRegistry() const { return *conventionsRegistry_; }

  // The steps of a load up to the weights. Throws ModelFactoryError for an
  // unreadable or undecodable config.json and an unknown model type; a
  // family's own validation error passes unchanged. A missing or malformed
  // generation_config.json is ignored.
  LLMModelDescription describe(const ResolvedModelConfiguration& configuration) const;

  // describe, then the weights while the tokenizer loads beside them. A weight
  // error cancels and awaits the tokenizer load, then passes unchanged; so
  // does a tokenizer error.
  ModelContext _load(const ResolvedModelConfiguration& configuration, TokenizerLoader& tokenizerLoader) override;

  // The adapter metadata of the model the config.json text describes; none
  // when it has no adapter layers. Decoding and model-type errors pass through.
  std::optional<LoRAModelMetadata> loraMetadata(std::string_view configurationData) const;

 private:
  std::shared_ptr<TypeRegistry> typeRegistry_;
  std::shared_ptr<AbstractModelRegistry> modelRegistry_;
  std::shared_ptr<ChatConventionsRegistry> conventionsRegistry_;
};

// Leads the runtime's factory registry to LLMModelFactory::shared().
class TrampolineModelFactory : public ModelFactoryTrampoline {
 public:
  std::shared_ptr<ModelFactory> modelFactory() const override;
  // Registers the provider under "OrvaneLLM.TrampolineModelFactory". Done at
  // start-up by this library; calling it again changes nothing.
  static void registerProvider();
};

}  // namespace orvane
