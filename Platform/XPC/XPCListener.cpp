/*
 * Accepts peers on a service socket and turns each one into an XPCConnection, vetting it first by
 * the uid the kernel reports and then by the delegate. resume() handles either a listening socket,
 * accepting peers forever, or an already-connected socket, serving that single peer until its
 * connection ends.
 */
#include "Platform/XPC/XPCListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {

namespace {

const Logger& log() {
  static const Logger logger("platform.xpc", "listener");
  return logger;
}

}  // namespace

XPCListener& XPCListener::service() {
  static XPCListener listener(kServiceDescriptor);
  return listener;
}

XPCListener::XPCListener(int fd) : fd_(fd) {}

std::shared_ptr<XPCConnection> XPCListener::offer(int fd) {
  struct ucred cred{};
  socklen_t size = sizeof(cred);
  // Only peers running as this process's effective uid pass; if getsockopt itself fails, cred
  // stays zeroed and the log shows uid 0.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != geteuid()) {
    log().notice("refused a peer running as uid " + std::to_string(cred.uid));
    ::close(fd);
    return nullptr;
  }
  auto connection = XPCConnection::adopt(fd);
  // With no delegate set, every peer is refused; once adopted, a refused peer is ended through
  // invalidate() because the connection now owns the descriptor.
  if (!delegate_ || !delegate_->shouldAcceptNewConnection(connection)) {
    connection->invalidate();
    return nullptr;
  }
  return connection;
}

bool XPCListener::resume() {
  int type = 0;
  socklen_t size = sizeof(type);
  if (getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  int listening = 0;
  size = sizeof(listening);
  // If this query fails, listening stays 0 and the descriptor is served as a single connection.
  getsockopt(fd_, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);

  if (!listening) {
    int fd = fd_;
    // The listener gives up the descriptor before offering it, since the connection takes
    // ownership of it.
    fd_ = -1;
    auto connection = offer(fd);
    // Blocks until that one peer's connection has ended, so resume() returns only after the peer
    // has been served.
    if (connection) connection->waitUntilInvalidated();
    return true;
  }

  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted calls and peers that left before being accepted are retried at once; other
      // errors are logged and retried after a pause.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log().error(std::string("accept failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
      continue;
    }
    // The result is discarded; the listener keeps no reference to the connections it accepts.
    offer(fd);
  }
}

}  // namespace platform
