#pragma once
// The table from a config.json "model_type" to the text model family that
// builds it. Families add their row here as they land.

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/Registries/ModelTypeRegistry.h"

namespace orvane {

struct LLMTypeRegistry {
  // Made once on first use; the same table ever after.
  static ModelTypeRegistry<LanguageModel>& shared();
};

}  // namespace orvane
