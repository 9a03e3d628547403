#pragma once
// The input processor of every loaded language model: the model's message
// generator makes the message dictionaries, the tokenizer renders them through
// its chat template with the input's tools and extra context, and the ids
// become a one-dimensional int32 token array. A tokenizer without a chat
// template gets the message texts joined by blank lines instead.

#include <memory>

#include "Libraries/OrvaneCommon/ModelConfiguration.h"
#include "Libraries/OrvaneCommon/UserInput/UserInputProcessor.h"

namespace orvane {

class LLMUserInputProcessor : public UserInputProcessor {
 public:
  LLMUserInputProcessor(std::shared_ptr<const Tokenizer> tokenizer, ModelConfiguration configuration,
                        std::shared_ptr<const MessageGenerator> messageGenerator);

  // Throws what the template engine throws when the template cannot be rendered.
  LMInput prepare(const UserInput& input) const override;

  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
  // Kept with the processor; not read when preparing input.
  const ModelConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<const MessageGenerator>& messageGenerator() const { return messageGenerator_; }

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  ModelConfiguration configuration_;
  std::shared_ptr<const MessageGenerator> messageGenerator_;
};

}  // namespace orvane
