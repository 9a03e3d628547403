/*
 * Runs a channel's termination handler so that nothing it throws escapes the noexcept caller.
 */
#include "Platform/Concurrency/Channel.h"

#include "Platform/Log/Log.h"

namespace platform::detail {

void runTerminationHandler(std::function<void(Termination)>& handler, Termination kind) noexcept {
  try {
    handler(kind);
  } catch (const std::exception& e) {
    Logger("com.burnix.platform", "channel").error(std::string("termination handler threw: ") + e.what());
  } catch (...) {
    Logger("com.burnix.platform", "channel").error("termination handler threw an unknown exception");
  }
  // Clearing the handler destroys the stored callable, so it cannot run a second time.
  handler = nullptr;
}

}  // namespace platform::detail
