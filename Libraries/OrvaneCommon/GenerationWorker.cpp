/*
 * Builds the worker's serial queue under the fixed queueLabel.
 */
#include "Libraries/OrvaneCommon/GenerationWorker.h"

namespace orvane {

GenerationWorker::GenerationWorker() : queue_(queueLabel) {}

}  // namespace orvane
