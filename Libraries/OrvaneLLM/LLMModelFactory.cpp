#include "Libraries/OrvaneLLM/LLMModelFactory.h"

#include "Libraries/OrvaneLLM/Models/Llama.h"

namespace orvane {

namespace {

template <class Model, class Configuration>
std::shared_ptr<LanguageModel> create(std::string_view configuration) {
  return std::make_shared<Model>(Configuration::decode(configuration));
}

}  // namespace

ModelTypeRegistry<LanguageModel>& LLMTypeRegistry::shared() {
  static ModelTypeRegistry<LanguageModel> registry(std::map<std::string, ModelTypeRegistry<LanguageModel>::Creator>{
      {"mistral", create<LlamaModel, LlamaConfiguration>},
      {"llama", create<LlamaModel, LlamaConfiguration>},
  });
  return registry;
}

}  // namespace orvane
