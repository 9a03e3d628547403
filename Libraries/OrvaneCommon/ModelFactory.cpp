/*
 * Each call wraps the context in a new container, so separate wraps never share a lock.
 */
#include "Libraries/OrvaneCommon/ModelFactory.h"

#include "Libraries/OrvaneCommon/ModelContainer.h"

namespace orvane {

std::shared_ptr<ModelContainer> ModelFactory::_wrap(ModelContext context) {
  return std::make_shared<ModelContainer>(std::move(context));
}

}  // namespace orvane
