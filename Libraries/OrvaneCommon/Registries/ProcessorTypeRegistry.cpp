/*
 * Stores one constructor per processor type and runs the matching one while holding the registry's
 * mutex.
 */
#include "Libraries/OrvaneCommon/Registries/ProcessorTypeRegistry.h"

#include "Libraries/OrvaneCommon/ModelFactoryError.h"

namespace orvane {

void ProcessorTypeRegistry::registerProcessorType(const std::string& type, Creator creator) {
  std::lock_guard lock(executor_);
  creators_.insert_or_assign(type, std::move(creator));
}

std::shared_ptr<UserInputProcessor> ProcessorTypeRegistry::createModel(std::string_view configuration,
                                                                       const std::string& processorType,
                                                                       const std::shared_ptr<Tokenizer>& tokenizer) {
  std::lock_guard lock(executor_);
  auto it = creators_.find(processorType);
  if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
  // The constructor runs while executor_ is held. Since std::mutex is not recursive, it must not
  // call back into this registry.
  return it->second(configuration, tokenizer);
}

}  // namespace orvane
