#include "Libraries/OrvaneLLM/LLMModelFactory.h"

#include "Libraries/OrvaneLLM/Models/FamilyRows.h"

namespace orvane {

ModelTypeRegistry<LanguageModel>& LLMTypeRegistry::shared() {
  static ModelTypeRegistry<LanguageModel> registry([] {
    FamilyRows rows;
    addLlamaFamilyRows(rows);
    addQwenFamilyRows(rows);
    addDenseFamilyRows(rows);
    return rows;
  }());
  return registry;
}

}  // namespace orvane
