#pragma once
// A loaded model with its configuration, input processor and tokenizer.
// Copies share the model, processor and tokenizer; weights are never copied.

#include <memory>

#include "Libraries/OrvaneCommon/ModelConfiguration.h"

namespace orvane {

class LanguageModel;
class Tokenizer;
class UserInputProcessor;

struct ModelContext {
  // Switches the model's whole module tree out of training mode first.
  ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
               std::shared_ptr<UserInputProcessor> processor, std::shared_ptr<Tokenizer> tokenizer);

  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<UserInputProcessor> processor;
  std::shared_ptr<Tokenizer> tokenizer;
};

}  // namespace orvane
