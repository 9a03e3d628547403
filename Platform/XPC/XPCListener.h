#pragma once
// The listener of a service process. The client that starts the service hands
// it descriptor 3: either a listening Unix-domain socket (every accepted peer
// becomes a connection) or one connected socket (the single connection). Only
// peers running as this process's user are accepted (SO_PEERCRED); any other
// peer is closed at once and is no connection at all.

#include <memory>

namespace platform {

class XPCConnection;

class XPCListenerDelegate {
 public:
  virtual ~XPCListenerDelegate() = default;
  // Configure and resume the connection, or return false to refuse it.
  virtual bool shouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) = 0;
};

class XPCListener {
 public:
  inline static constexpr int kServiceDescriptor = 3;

  // The listener on descriptor 3, made on first use.
  static XPCListener& service();

  explicit XPCListener(int fd);
  XPCListener(const XPCListener&) = delete;
  XPCListener& operator=(const XPCListener&) = delete;

  void setDelegate(XPCListenerDelegate* delegate) { delegate_ = delegate; }

  // Serves connections. Returns false at once when the descriptor is no stream
  // socket; returns true when a single connected socket has been invalidated,
  // or when its peer was refused. A listening socket is served for ever.
  bool resume();

 private:
  std::shared_ptr<XPCConnection> offer(int fd);

  int fd_;
  XPCListenerDelegate* delegate_ = nullptr;
};

}  // namespace platform
