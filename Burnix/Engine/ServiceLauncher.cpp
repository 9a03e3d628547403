/*
 * Finds the BurnixModel executable, starts it with a given descriptor as its descriptor 3, and
 * works out the folder the service logs to. spawnModelService first checks that the path from
 * modelServiceExecutable can be executed, then copies the descriptor to a number of at least 10
 * before building the spawn actions. The child gets a new session, no blocked signals, default
 * handling for the listed signals, and /dev/null on descriptors 0 to 2.
 */
#include "Burnix/Engine/ServiceLauncher.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Burnix/Engine/ModelService.h"

extern char** environ;

namespace burnix {

std::string modelServiceExecutable() {
  // An empty variable counts as unset.
  if (const char* path = std::getenv("BURNIX_MODEL_EXECUTABLE"); path && *path) return path;
  char buffer[4096];
  // readlink does not null-terminate, so only its returned length is used. For example,
  // /opt/burnix/bin/burnix gives /opt/burnix/bin/BurnixModel.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  // Without /proc the bare name is returned, and the access and spawn calls resolve it against the
  // working directory.
  if (n <= 0) return "BurnixModel";
  std::string self(buffer, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/BurnixModel";
}

pid_t spawnModelService(int descriptor) {
  std::string path = modelServiceExecutable();
  if (access(path.c_str(), X_OK) != 0)
    throw ServiceError("BurnixModel was not found at " + path +
                       " (set BURNIX_MODEL_EXECUTABLE to the service's executable).");

  // dup2 onto 3 clears close-on-exec only when the numbers differ, so move a
  // descriptor that already is 3 out of the way first.
  int source = fcntl(descriptor, F_DUPFD_CLOEXEC, 10);
  if (source < 0) throw ServiceError(std::string("BurnixModel could not be started: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Since source is at least 10, dup2 onto 3 always clears close-on-exec, while the close-on-exec
  // copy itself does not reach the child.
  posix_spawn_file_actions_adddup2(&actions, source, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Signals the parent ignores would otherwise stay ignored in the child, such as SIGPIPE.
  posix_spawnattr_setsigdefault(&attributes, &reset);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno, hence strerror(status) below.
  int status = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(source);
  if (status != 0)
    throw ServiceError("BurnixModel could not be started from " + path + ": " + std::strerror(status));
  return pid;
}

std::string burnixStateDirectory() {
  // A relative XDG_STATE_HOME is ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
    return std::string(state) + "/burnix";
  const char* home = std::getenv("HOME");
  std::string base;
  if (home && *home) {
    base = home;
  } else if (const passwd* entry = getpwuid(getuid())) {
    base = entry->pw_dir;
  } else {
    base = "/tmp";
  }
  return base + "/.local/state/burnix";
}

std::string modelServiceLogPath() { return burnixStateDirectory() + "/BurnixModel.log"; }

}  // namespace burnix
