/*
 * Keeps a copy of the message beside the `runtime_error` base so `message()` can return it by
 * reference.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"

#include <utility>

namespace orvane {

KVCacheError::KVCacheError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}

}  // namespace orvane
