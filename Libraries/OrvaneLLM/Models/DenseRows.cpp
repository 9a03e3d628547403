/*
 * Adds the five dense decoder families to the registry table by model-type key. Each row decodes
 * that family's configuration from the config text and builds its model from it.
 */
#include "Libraries/OrvaneLLM/Models/FamilyRows.h"
#include "Libraries/OrvaneLLM/Models/Olmo2.h"
#include "Libraries/OrvaneLLM/Models/Olmo3.h"
#include "Libraries/OrvaneLLM/Models/OpenELM.h"
#include "Libraries/OrvaneLLM/Models/Phi.h"
#include "Libraries/OrvaneLLM/Models/Starcoder2.h"

namespace orvane {

// FamilyRows is a std::map, so emplace keeps any row already stored under the same key instead of
// replacing it.
void addDenseFamilyRows(FamilyRows& rows) {
  rows.emplace("starcoder2", createFamily<Starcoder2Model, Starcoder2Configuration>);
  rows.emplace("olmo2", createFamily<Olmo2Model, Olmo2Configuration>);
  rows.emplace("olmo3", createFamily<Olmo3Model, Olmo3Configuration>);
  rows.emplace("openelm", createFamily<OpenELMModel, OpenElmConfiguration>);
  rows.emplace("phi", createFamily<PhiModel, PhiConfiguration>);
}

}  // namespace orvane
