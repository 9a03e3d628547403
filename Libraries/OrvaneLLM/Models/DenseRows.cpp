#include "Libraries/OrvaneLLM/Models/FamilyRows.h"

namespace orvane {

void addDenseFamilyRows(FamilyRows& rows) { (void)rows; }

}  // namespace orvane
