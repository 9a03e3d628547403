// BurnixModel: the model service. Its client starts it with the connection on
// descriptor 3 (see Burnix/Engine/ServiceLauncher.h); the process reads no
// arguments or settings of its own and ends when any connection is invalidated.

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "Burnix/Engine/ServiceLauncher.h"
#include "BurnixModel/ServiceDelegate.h"
#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCListener.h"

namespace {

burnix::ServiceDelegate* delegate = nullptr;
platform::XPCListener* listener = nullptr;

}  // namespace

int main() {
  // A write to a client that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Log lines go to the user's state folder, never to a client's terminal.
  platform::setLogFile(burnix::modelServiceLogPath());
  platform::Logger("BurnixModel", "service").notice("started, pid " + std::to_string(getpid()));

  delegate = new burnix::ServiceDelegate();
  listener = &platform::XPCListener::service();
  listener->setDelegate(delegate);
  if (!listener->resume()) {
    std::fputs("BurnixModel: no service socket on descriptor 3; it is started by its client (burnix).\n", stderr);
    return 1;
  }
  return 0;
}
