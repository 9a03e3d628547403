#include "Libraries/OrvaneLLM/Models/FamilyRows.h"
#include "Libraries/OrvaneLLM/Models/OpenELM.h"
#include "Libraries/OrvaneLLM/Models/Phi.h"

namespace orvane {

void addDenseFamilyRows(FamilyRows& rows) {
  rows.emplace("openelm", createFamily<OpenELMModel, OpenElmConfiguration>);
  rows.emplace("phi", createFamily<PhiModel, PhiConfiguration>);
}

}  // namespace orvane
