#pragma once
// Starting BurnixModel on demand, as the platform starts an app's service: the
// client hands the new process its end of the connection as descriptor 3 (a
// connected socket, or a listening socket for several connections). The
// service runs in its own session (a Ctrl-C at the client's terminal does not
// reach it) with standard input and output on /dev/null.
//
// The executable is $BURNIX_MODEL_EXECUTABLE when set, else "BurnixModel" in
// the folder of the running program.

#include <sys/types.h>

#include <string>

namespace burnix {

std::string modelServiceExecutable();

// Starts the service with `descriptor` as its descriptor 3 and returns its pid.
// The caller keeps (and may close) its own copy of the descriptor. Throws
// ServiceError when the executable is missing or cannot be started.
pid_t spawnModelService(int descriptor);

// The user's state folder for burnix: $XDG_STATE_HOME/burnix, else
// ~/.local/state/burnix. The service writes "BurnixModel.log" there.
std::string burnixStateDirectory();
std::string modelServiceLogPath();

}  // namespace burnix
