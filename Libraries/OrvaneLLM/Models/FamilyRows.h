#pragma once
// Each group of families adds its model types to the type registry's table
// through one of these; the registry calls them all once.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/Registries/ModelTypeRegistry.h"

namespace orvane {

using FamilyRows = std::map<std::string, ModelTypeRegistry<LanguageModel>::Creator>;

template <class Model, class Configuration>
std::shared_ptr<LanguageModel> createFamily(std::string_view configuration) {
  return std::make_shared<Model>(Configuration::decode(configuration));
}

void addLlamaFamilyRows(FamilyRows& rows);  // llama, mistral
void addQwenFamilyRows(FamilyRows& rows);   // qwen2, qwen3, smollm3, phi3
void addDenseFamilyRows(FamilyRows& rows);  // starcoder2, olmo2, olmo3, openelm, phi

}  // namespace orvane
