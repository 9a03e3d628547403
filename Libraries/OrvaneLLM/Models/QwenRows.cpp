#include "Libraries/OrvaneLLM/Models/FamilyRows.h"
#include "Libraries/OrvaneLLM/Models/Qwen2.h"
#include "Libraries/OrvaneLLM/Models/Qwen3.h"

namespace orvane {

void addQwenFamilyRows(FamilyRows& rows) {
  rows.emplace("qwen2", createFamily<Qwen2Model, Qwen2Configuration>);
  rows.emplace("acereason", createFamily<Qwen2Model, Qwen2Configuration>);
  rows.emplace("qwen3", createQwen3CompatibleModel);
}

}  // namespace orvane
