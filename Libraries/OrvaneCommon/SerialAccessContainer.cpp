#include "Libraries/OrvaneCommon/SerialAccessContainer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Log/Log.h"

namespace orvane::detail {

void stopWithProgrammingFault(std::string_view message) {
  static const platform::Logger log("orvane", "fault");
  log.fault(message);
  // The log may be routed to a file; the reason must also reach stderr.
  std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvane::detail
