/*
 * Registers one creator per Qwen-related model_type key: "qwen2" and "acereason" share the Qwen2
 * creator, "qwen3" uses a creator that refuses reranker checkpoints, and "smollm3" and "phi3" get
 * their own creators.
 */
#include "Libraries/OrvaneLLM/Models/FamilyRows.h"
#include "Libraries/OrvaneLLM/Models/Phi3.h"
#include "Libraries/OrvaneLLM/Models/Qwen2.h"
#include "Libraries/OrvaneLLM/Models/Qwen3.h"
#include "Libraries/OrvaneLLM/Models/SmolLM3.h"

namespace orvane {

void addQwenFamilyRows(FamilyRows& rows) {
  rows.emplace("qwen2", createFamily<Qwen2Model, Qwen2Configuration>);
  rows.emplace("acereason", createFamily<Qwen2Model, Qwen2Configuration>);
  rows.emplace("qwen3", createQwen3CompatibleModel);
  rows.emplace("smollm3", createFamily<SmolLM3Model, SmolLM3Configuration>);
  rows.emplace("phi3", createFamily<Phi3Model, Phi3Configuration>);
}

}  // namespace orvane
