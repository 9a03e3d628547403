/*
 * Carries calls, replies and abandonments as frames over a socket descriptor. call() checks
 * arguments against the remote interface, records a Pending entry under a new call id when a reply
 * is declared, and writes the frame; a reader thread started by resume() reads frames in run() and
 * hands them to dispatch(), which invokes the exported object for calls and completes Pending
 * entries for replies and abandonments. XPCReply shares an XPCReplyState across its copies: only
 * the first reply is sent, and if the last copy goes away unanswered an abandoned frame is sent.
 * mutex_ guards the flags, call ids and pending_, while writeMutex_ keeps whole frames from
 * interleaving on the socket. finish() fails every pending call, runs the invalidation handler and
 * wakes waitUntilInvalidated.
 */
#include "Platform/XPC/XPCConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCFrame.h"

namespace platform {

namespace {

const Logger& log() {
  // Created on first use and shared by every connection.
  static const Logger logger("platform.xpc", "connection");
  return logger;
}

const char* errorText(XPCError::Code code) {
  switch (code) {
    case XPCError::Code::connectionInvalid: return "The connection was invalidated.";
    case XPCError::Code::replyDropped: return "The remote side ended the call without replying.";
    case XPCError::Code::replyTooLarge: return "The reply was larger than the connection can carry.";
  }
  // Reached only for a code outside the cases listed above.
  return "The connection failed.";
}

}  // namespace

XPCError::XPCError(Code code) : std::runtime_error(errorText(code)), code_(code) {}

namespace detail {

// A weak connection reference, so a reply kept by a handler does not keep the connection alive.
struct XPCReplyState {
  std::weak_ptr<XPCConnection> connection;
  std::uint64_t callId = 0;
  std::string selector;
  std::vector<XPCArgument> replyArguments;
  // exchange(true) lets exactly one path claim the answer: a reply, a refused reply, or the
  // destructor.
  std::atomic<bool> sent{false};

  void abandon(XPCAbandonReason reason) {
    auto conn = connection.lock();
    if (!conn) return;
    XPCFrame frame;
    frame.kind = XPCFrameKind::abandoned;
    frame.callId = callId;
    frame.reason = reason;
    conn->send(frame);
  }

  ~XPCReplyState() {
    // Runs when the last XPCReply copy is destroyed; an unsent reply becomes an abandoned frame
    // with reason dropped.
    if (sent.exchange(true)) return;
    log().error("reply block of " + selector + " dropped without a reply");
    abandon(XPCAbandonReason::dropped);
  }
};

}  // namespace detail

// The selector and reply declarations are copied, so the reply can be checked after the XPCMethod
// is gone.
XPCReply::XPCReply(std::weak_ptr<XPCConnection> connection, std::uint64_t callId, const XPCMethod& method)
    : state_(std::make_shared<detail::XPCReplyState>()) {
  state_->connection = std::move(connection);
  state_->callId = callId;
  state_->selector = method.selector;
  state_->replyArguments = method.replyArguments;
}

void XPCReply::operator()(std::vector<XPCValue> values) const {
  // A default-constructed XPCReply, used when no reply is declared, has no state and does nothing.
  if (!state_) return;
  if (state_->sent.exchange(true)) {
    log().notice("second reply to " + state_->selector + " ignored");
    return;
  }
  try {
    checkXPCValues(values, state_->replyArguments, state_->selector);
    checkXPCEncodable(values);
  } catch (const XPCDecodingError& error) {
    log().fault(std::string("reply does not match its declaration: ") + error.what());
    // sent is already true here, so this abandonment is the only answer the caller receives; the
    // destructor will not send a second one.
    state_->abandon(XPCAbandonReason::dropped);
    return;
  }
  auto conn = state_->connection.lock();
  // If the connection is gone, the reply is discarded.
  if (!conn) return;
  XPCFrame frame;
  frame.kind = XPCFrameKind::reply;
  frame.callId = state_->callId;
  frame.values = std::move(values);
  try {
    conn->send(frame);
  } catch (const XPCDecodingError& error) {
    log().error("reply to " + state_->selector + " not sent: " + error.what());
    // Only an encoding error is handled here and reported as tooLarge; a failed write returns
    // false from send, which has already shut down the socket.
    state_->abandon(XPCAbandonReason::tooLarge);
  }
}

std::shared_ptr<XPCConnection> XPCConnection::adopt(int fd) {
  // FD_CLOEXEC keeps the descriptor out of exec'd child processes; a fcntl failure is ignored.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  // Must be owned by a shared_ptr, because resume and dispatch use shared_from_this and
  // weak_from_this.
  return std::shared_ptr<XPCConnection>(new XPCConnection(fd));
}

XPCConnection::XPCConnection(int fd) : fd_(fd) {}

XPCConnection::~XPCConnection() {
  // The reader holds a reference while it runs, so it is at its very end here.
  if (reader_.joinable()) {
    // The last reference can be dropped on the reader thread itself, and a thread cannot join
    // itself, so it detaches instead.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// The setters take no lock, while dispatch reads the interface and object on the reader thread, so
// set them before resume().
void XPCConnection::setExportedInterface(XPCInterface interface) { exportedInterface_ = std::move(interface); }
void XPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
  exportedObject_ = std::move(object);
}
void XPCConnection::setRemoteInterface(XPCInterface interface) { remoteInterface_ = std::move(interface); }
void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
  invalidationHandler_ = std::move(handler);
}

void XPCConnection::resume() {
  std::lock_guard lock(mutex_);
  if (resumed_ || finished_) return;
  resumed_ = true;
  // The thread holds a strong reference while run() executes; resetting it inside the thread means
  // the destructor may run there.
  reader_ = std::thread([self = shared_from_this()]() mutable {
    self->run();
    self.reset();
  });
}

void XPCConnection::invalidate() {
  bool resumed;
  {
    std::lock_guard lock(mutex_);
    if (invalid_) return;
    invalid_ = true;
    resumed = resumed_;
  }
  ::shutdown(fd_, SHUT_RDWR);
  if (!resumed) finish();
}

void XPCConnection::waitUntilInvalidated() {
  std::unique_lock lock(mutex_);
  // Returns at once when there is no reader, or when called from the reader itself, which would
  // otherwise wait for its own finish().
  if (!resumed_ || reader_.get_id() == std::this_thread::get_id()) return;
  finishedChanged_.wait(lock, [&] { return finished_; });
}

bool XPCConnection::isValid() const {
  std::lock_guard lock(mutex_);
  return !invalid_;
}

std::optional<uid_t> XPCConnection::peerUid() const {
  struct ucred cred{};
  socklen_t size = sizeof(cred);
  // SO_PEERCRED reports the peer's credentials; nullopt if they cannot be read.
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return cred.uid;
}

void XPCConnection::call(std::string_view selector, std::vector<XPCValue> arguments, ReplyHandler onReply,
                         ErrorHandler onError) {
  // Bad selectors and arguments throw to the caller and never reach the peer.
  const XPCMethod* method = remoteInterface_.method(selector);
  if (!method)
    throw std::invalid_argument("[XPCConnection::call] " + remoteInterface_.name() + " has no method " +
                                std::string(selector));
  try {
    checkXPCValues(arguments, method->arguments, selector);
    checkXPCEncodable(arguments);
  } catch (const XPCDecodingError& error) {
    throw std::invalid_argument(std::string("[XPCConnection::call] ") + error.what());
  }
  XPCFrame frame;
  frame.kind = XPCFrameKind::call;
  frame.selector = selector;
  frame.wantsReply = method->hasReply;
  frame.values = std::move(arguments);
  {
    std::unique_lock lock(mutex_);
    // On an invalid connection nothing is sent; onError runs synchronously, and only when a reply
    // is declared.
    if (invalid_) {
      lock.unlock();
      if (method->hasReply && onError) onError(XPCError(XPCError::Code::connectionInvalid));
      return;
    }
    // The id is assigned and the entry registered under one lock, so a reply cannot arrive before
    // its entry exists.
    frame.callId = nextCallId_++;
    if (method->hasReply) pending_.emplace(frame.callId, Pending{method, std::move(onReply), std::move(onError)});
  }
  try {
    send(frame);  // a failed write invalidates; the reader then fails the pending call
  } catch (const XPCDecodingError& error) {
    {
      std::lock_guard lock(mutex_);
      // The entry is removed first, so no handler fires later for a call that was never sent.
      pending_.erase(frame.callId);
    }
    throw std::invalid_argument(std::string("[XPCConnection::call] ") + error.what());
  }
}

bool XPCConnection::send(const XPCFrame& frame) {
  std::string bytes;
  // Encoding happens outside writeMutex_; only the socket writes are serialized.
  appendXPCFrame(bytes, frame);
  std::lock_guard lock(writeMutex_);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; partial writes are continued by the
    // loop.
    ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool XPCConnection::readExact(void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::recv(fd_, out, size, 0);
    // 0 means the peer closed the socket; any false return ends run() and leads to finish().
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void XPCConnection::run() {
  std::string body;
  for (;;) {
    unsigned char header[kXPCFrameHeaderSize];
    if (!readExact(header, sizeof(header))) break;
    std::uint32_t length = xpcFrameLength(header);
    // The length is checked before resize, so a peer cannot force a huge allocation.
    if (length > kXPCMaxFrameSize) {
      log().error("frame of " + std::to_string(length) + " bytes refused; connection invalidated");
      break;
    }
    body.resize(length);
    if (!readExact(body.data(), length)) break;
    XPCFrame frame;
    try {
      frame = decodeXPCFrame(body);
    } catch (const XPCDecodingError& error) {
      log().error(std::string("malformed frame (") + error.what() + "); connection invalidated");
      break;
    }
    if (!dispatch(frame)) break;
    // The buffer is reused between frames, but it is released after a frame above 1 MiB.
    if (body.capacity() > (std::size_t{1} << 20)) std::string().swap(body);
  }
  finish();
}

bool XPCConnection::dispatch(XPCFrame& frame) {
  switch (frame.kind) {
    case XPCFrameKind::call: {
      if (exportedInterface_.methods().empty()) {
        // Exporting nothing: calls are dropped (an unanswered reply tells the caller).
        log().debug("call of " + frame.selector + " dropped: nothing exported");
        if (frame.wantsReply) {
          XPCMethod any;
          any.selector = frame.selector;
          // Destroyed at the end of this block unanswered, so its destructor sends an abandoned
          // frame with reason dropped.
          XPCReply unanswered(weak_from_this(), frame.callId, any);
        }
        return true;
      }
      const XPCMethod* method = exportedInterface_.method(frame.selector);
      if (!method) {
        log().error("call of unknown selector " + frame.selector + "; connection invalidated");
        // A selector that is not exported counts as a protocol error: false ends run() and
        // invalidates the connection.
        return false;
      }
      try {
        checkXPCValues(frame.values, method->arguments, frame.selector);
        // The caller's reply flag must agree with the declaration, or the call is refused.
        if (frame.wantsReply != method->hasReply) throw XPCDecodingError(frame.selector + ": reply flag mismatch");
      } catch (const XPCDecodingError& error) {
        log().error(std::string("call refused (") + error.what() + "); connection invalidated");
        return false;
      }
      XPCReply reply = method->hasReply ? XPCReply(weak_from_this(), frame.callId, *method) : XPCReply();
      // The reply is destroyed here unanswered, which sends the abandonment.
      if (!exportedObject_) return true;  // an unanswered reply tells the caller
      try {
        // The exported object receives the reply and may answer it later from any thread; a
        // handler exception is only logged.
        exportedObject_->invoke(*method, std::move(frame.values), std::move(reply));
      } catch (const std::exception& error) {
        log().error("handler of " + frame.selector + " threw: " + error.what());
      }
      return true;
    }
    case XPCFrameKind::reply:
    case XPCFrameKind::abandoned: {
      Pending pending;
      {
        // The entry is taken out under mutex_, and the handlers run after it is released.
        std::lock_guard lock(mutex_);
        auto it = pending_.find(frame.callId);
        if (it == pending_.end()) {
          log().error("answer to unknown call " + std::to_string(frame.callId) + "; connection invalidated");
          return false;
        }
        pending = std::move(it->second);
        pending_.erase(it);
      }
      if (frame.kind == XPCFrameKind::abandoned) {
        if (pending.onError)
          pending.onError(XPCError(frame.reason == XPCAbandonReason::tooLarge ? XPCError::Code::replyTooLarge
                                                                               : XPCError::Code::replyDropped));
        return true;
      }
      try {
        checkXPCValues(frame.values, pending.method->replyArguments, pending.method->selector);
      } catch (const XPCDecodingError& error) {
        log().error(std::string("reply refused (") + error.what() + "); connection invalidated");
        // A reply that does not match its declaration fails this call and ends the connection.
        if (pending.onError) pending.onError(XPCError(XPCError::Code::connectionInvalid));
        return false;
      }
      if (pending.onReply) pending.onReply(std::move(frame.values));
      return true;
    }
  }
  // An unrecognized frame kind ends the connection.
  return false;
}

void XPCConnection::finish() {
  std::unordered_map<std::uint64_t, Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    invalid_ = true;
    // pending_ is swapped out under the lock, so the error handlers below run without mutex_ held.
    pending.swap(pending_);
  }
  ::shutdown(fd_, SHUT_RDWR);
  for (auto& [id, call] : pending)
    if (call.onError) call.onError(XPCError(XPCError::Code::connectionInvalid));
  if (invalidationHandler_) invalidationHandler_();
  {
    std::lock_guard lock(mutex_);
    // finished_ is set only after the handlers have run, so waitUntilInvalidated returns after
    // invalidation has been fully handled.
    finished_ = true;
  }
  finishedChanged_.notify_all();
}

}  // namespace platform
