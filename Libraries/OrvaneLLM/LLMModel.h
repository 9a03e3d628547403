#pragma once
// A text-only language model: the runtime's model interface plus adapters,
// with the chunked prompt prefill and the choice of message generator.

#include <memory>

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneLLM/LoRAModel.h"

namespace orvane {

class MessageGenerator;
class Tokenizer;

class LLMModel : public LanguageModel, public LoRAModel {
 public:
  static constexpr std::int64_t defaultPrefillStepSize = 512;

  using LanguageModel::prepare;
  // Runs all but a tail of a one-sequence prompt ([L] tokens) through the
  // model in chunks of at most the step size; returns the tail as tokens.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache, const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;

  // Default: a DefaultMessageGenerator; the tokenizer is not consulted.
  virtual std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const;
};

}  // namespace orvane
