#include "Libraries/OrvaneLLM/Models/FamilyRows.h"

namespace orvane {

void addQwenFamilyRows(FamilyRows& rows) { (void)rows; }

}  // namespace orvane
