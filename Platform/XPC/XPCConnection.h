#pragma once
// One end of a connection over a Unix-domain stream socket. Incoming calls are
// decoded strictly against the exported interface and delivered one at a time
// on the connection's own thread (its queue); replies to our calls are checked
// against the remote interface. A frame that is malformed, oversized, names an
// unknown selector or carries values of the wrong types invalidates the
// connection without reaching a handler. A connection that exports nothing
// drops incoming calls (their callers are told no reply will come).
//
// A resumed connection keeps itself alive until it is invalidated (by either
// peer, by a protocol fault or by invalidate()); then every pending call gets
// its error handler, and last the invalidation handler runs, once, on the
// connection's thread.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/XPC/XPCError.h"
#include "Platform/XPC/XPCInterface.h"
#include "Platform/XPC/XPCValue.h"

namespace platform {

struct XPCFrame;
class XPCConnection;

namespace detail {
struct XPCReplyState;
}

// The reply block of one incoming call. Copies share one state: the first call
// sends the reply and later calls are ignored; when the last copy goes away
// unanswered the caller is told the reply was dropped, so it never waits forever.
class XPCReply {
 public:
  XPCReply() = default;
  XPCReply(std::weak_ptr<XPCConnection> connection, std::uint64_t callId, const XPCMethod& method);

  // Sends the reply values; they must match the declared reply types.
  void operator()(std::vector<XPCValue> values) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::XPCReplyState> state_;
};

// The object a connection hands incoming calls to.
class XPCExportedObject {
 public:
  virtual ~XPCExportedObject() = default;
  // Arguments are already checked against `method`; `reply` is empty when the
  // method declares no reply block.
  virtual void invoke(const XPCMethod& method, std::vector<XPCValue> arguments, XPCReply reply) = 0;
};

class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
 public:
  using ReplyHandler = std::function<void(std::vector<XPCValue>)>;
  using ErrorHandler = std::function<void(const XPCError&)>;

  // Takes ownership of a connected stream socket.
  static std::shared_ptr<XPCConnection> adopt(int fd);
  ~XPCConnection();

  XPCConnection(const XPCConnection&) = delete;
  XPCConnection& operator=(const XPCConnection&) = delete;

  // Set before resume().
  void setExportedInterface(XPCInterface interface);
  void setExportedObject(std::shared_ptr<XPCExportedObject> object);
  void setRemoteInterface(XPCInterface interface);
  void setInvalidationHandler(std::function<void()> handler);

  // Starts delivering frames. A connection is resumed once.
  void resume();
  // Ends the connection; handlers run on the connection's thread.
  void invalidate();
  // Waits until the invalidation handler has run (returns at once when called
  // on the connection's own thread or when it was never resumed).
  void waitUntilInvalidated();
  bool isValid() const;

  // Calls a method of the remote interface. Throws std::invalid_argument when
  // the interface has no such selector, the arguments do not match it, or they
  // cannot be sent (text that is not UTF-8, a relative URL, too large). For a
  // method with a reply block, exactly one of `onReply` and `onError` runs, on
  // the connection's thread.
  void call(std::string_view selector, std::vector<XPCValue> arguments, ReplyHandler onReply = {},
            ErrorHandler onError = {});

  // The peer's user id as the kernel recorded it at connect time.
  std::optional<uid_t> peerUid() const;

  // Sends one frame; false when the connection is gone. Used by replies.
  bool send(const XPCFrame& frame);

 private:
  explicit XPCConnection(int fd);

  struct Pending {
    const XPCMethod* method;
    ReplyHandler onReply;
    ErrorHandler onError;
  };

  void run();
  bool readExact(void* buffer, std::size_t size);
  bool dispatch(XPCFrame& frame);
  void finish();

  int fd_;
  XPCInterface exportedInterface_;
  XPCInterface remoteInterface_;
  std::shared_ptr<XPCExportedObject> exportedObject_;
  std::function<void()> invalidationHandler_;

  mutable std::mutex mutex_;  // state below
  bool resumed_ = false;
  bool invalid_ = false;
  bool finished_ = false;
  std::uint64_t nextCallId_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::condition_variable finishedChanged_;

  std::mutex writeMutex_;
  std::thread reader_;
};

}  // namespace platform
