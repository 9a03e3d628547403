/*
 * Maps both the llama and mistral model types to the same Llama model and configuration.
 */
#include "Libraries/OrvaneLLM/Models/FamilyRows.h"
#include "Libraries/OrvaneLLM/Models/Llama.h"

namespace orvane {

void addLlamaFamilyRows(FamilyRows& rows) {
  rows.emplace("llama", createFamily<LlamaModel, LlamaConfiguration>);
  rows.emplace("mistral", createFamily<LlamaModel, LlamaConfiguration>);
}

}  // namespace orvane
