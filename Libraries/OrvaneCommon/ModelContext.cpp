/*
 * The constructor moves the four parts in and, when a model is present, switches it out of
 * training mode.
 */
#include "Libraries/OrvaneCommon/ModelContext.h"

#include "Libraries/OrvaneCommon/LanguageModel.h"

namespace orvane {

ModelContext::ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
                           std::shared_ptr<UserInputProcessor> processor, std::shared_ptr<Tokenizer> tokenizer)
    : configuration(std::move(configuration)),
      model(std::move(model)),
      processor(std::move(processor)),
      tokenizer(std::move(tokenizer)) {
  // A null model is allowed; then the mode switch is skipped.
  if (this->model) this->model->train(false);
}

}  // namespace orvane
