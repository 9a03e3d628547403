/*
 * Turns a cancelled token into a thrown CancellationError at a chosen checkpoint.
 */
#include "Sources/SonarelCore/Cancellation.h"

#include "Platform/Concurrency/Task.h"

namespace sonarel {

void checkCancellation(const platform::CancellationToken& token) {
  if (token.isCancelled()) throw CancellationError();
}

}  // namespace sonarel
