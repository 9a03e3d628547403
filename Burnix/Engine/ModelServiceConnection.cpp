/*
 * Gives the app blocking calls to the model service over a Unix stream socket. launch starts the
 * service on one end of a socket pair, and connect reaches a service listening at a path. Both
 * hand the descriptor to an XPC connection that exports the app's produced callback and expects
 * the service protocol. Each request method sends its selector through roundTrip, which waits on a
 * future for the reply or a transport error, then turns an error string in the reply into
 * ServiceError. Destruction invalidates the connection and waits for that to finish.
 */
#include "Burnix/Engine/ModelServiceConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "Burnix/Engine/ServiceLauncher.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCInterface.h"

namespace burnix {

using platform::XPCError;
using platform::XPCValue;

namespace {

// An empty handler drops produced callbacks.
class ProducedForwarder final : public ModelServiceClient {
 public:
  explicit ProducedForwarder(ModelServiceConnection::ProducedHandler handler) : handler_(std::move(handler)) {}
  void produced(std::string text, std::string request) override {
    if (handler_) handler_(text, request);
  }

 private:
  ModelServiceConnection::ProducedHandler handler_;
};

// Three codes get a fixed message for the app; any other code keeps the error's own text.
std::string transportMessage(const XPCError& error) {
  switch (error.code()) {
    case XPCError::Code::connectionInvalid: return "The connection to BurnixModel was lost.";
    case XPCError::Code::replyDropped: return "BurnixModel ended the request without an answer.";
    case XPCError::Code::replyTooLarge: return "BurnixModel's answer was too large to send.";
  }
  return error.what();
}

// A relative path resolves against the current directory; if that fails, the path is sent as
// given.
platform::XPCURL fileURL(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return {error ? path : absolute.string()};
}

// Reply slots hold text, data or null. The first two yield their string, moved out, and anything
// else means absent.
std::optional<std::string> optionalString(XPCValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  if (auto* data = std::get_if<platform::XPCData>(&value)) return std::move(data->bytes);
  return std::nullopt;
}

// The promise is shared because the reply and error callbacks each hold it, and whichever runs
// fulfils the future. get() blocks the caller until then and rethrows the ServiceConnectionError
// set by the error path. An std::invalid_argument raised while sending becomes a ServiceError.
std::vector<XPCValue> roundTrip(platform::XPCConnection& connection, const char* selector,
                                std::vector<XPCValue> arguments) {
  auto promise = std::make_shared<std::promise<std::vector<XPCValue>>>();
  auto answer = promise->get_future();
  try {
    connection.call(
        selector, std::move(arguments),
        [promise](std::vector<XPCValue> values) { promise->set_value(std::move(values)); },
        [promise](const XPCError& error) {
          promise->set_exception(std::make_exception_ptr(ServiceConnectionError(transportMessage(error))));
        });
  } catch (const std::invalid_argument& error) {
    throw ServiceError(std::string("The request could not be sent to BurnixModel (") + error.what() + ").");
  }
  return answer.get();
}

// Any text or data in an error slot becomes a ServiceError carrying that message.
void throwIfError(XPCValue& value) {
  if (auto error = optionalString(value)) throw ServiceError(*error);
}

}  // namespace

std::unique_ptr<ModelServiceConnection> ModelServiceConnection::launch(ProducedHandler onProduced) {
  // CLOEXEC keeps both ends out of programs started by exec. If the spawn fails, both ends are
  // closed before rethrowing; after it succeeds, the app keeps only fds[0].
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw ServiceError(std::string("BurnixModel could not be started: ") + std::strerror(errno));
  pid_t pid;
  try {
    pid = spawnModelService(fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  return std::make_unique<ModelServiceConnection>(fds[0], std::move(onProduced), pid);
}

std::unique_ptr<ModelServiceConnection> ModelServiceConnection::connect(const std::string& socketPath,
                                                                        ProducedHandler onProduced) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so its length must be below sizeof(sun_path); the
  // copy below includes that NUL.
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path))
    throw ServiceError("BurnixModel's socket path is too long: " + socketPath);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is read before close(), which could change it.
    std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw ServiceError("BurnixModel could not be reached at " + socketPath + ": " + reason);
  }
  // A servicePid of -1 marks a connection to a service this app did not spawn.
  return std::make_unique<ModelServiceConnection>(fd, std::move(onProduced), -1);
}

ModelServiceConnection::ModelServiceConnection(int fd, ProducedHandler onProduced, pid_t servicePid)
    : connection_(platform::XPCConnection::adopt(fd)), servicePid_(servicePid) {
  connection_->setExportedInterface(ModelServiceClient::interface());
  connection_->setExportedObject(exportModelServiceClient(std::make_shared<ProducedForwarder>(std::move(onProduced))));
  connection_->setRemoteInterface(ModelServiceProtocol::interface());
  connection_->resume();
}

ModelServiceConnection::~ModelServiceConnection() { invalidate(); }

void ModelServiceConnection::invalidate() {
  connection_->invalidate();
  connection_->waitUntilInvalidated();
}

// The directory is sent as an absolute path; reply[0] holds the error text or null.
void ModelServiceConnection::load(const std::string& directory, const std::vector<std::string>& extraEOSTokens) {
  auto reply = roundTrip(*connection_, "loadWithDirectory:extraEOSTokens:reply:",
                         {fileURL(directory), extraEOSTokens});
  throwIfError(reply[0]);
}

// The error in reply[1] is checked before the data in reply[0]. With neither, the result is
// std::nullopt, and unreadable JSON becomes a ServiceError that names the decoding problem.
std::optional<ModelAnswer> ModelServiceConnection::generate(const std::string& request, const std::string& system,
                                                            const std::string& user, std::int64_t maxTokens) {
  auto reply = roundTrip(*connection_, "generateWithRequest:system:user:maxTokens:reply:",
                         {request, system, user, maxTokens});
  throwIfError(reply[1]);
  auto data = optionalString(reply[0]);
  if (!data) return std::nullopt;
  try {
    return decodeModelAnswer(*data);
  } catch (const ModelAnswerDecodingError& error) {
    throw ServiceError(std::string("BurnixModel's answer could not be read: ") + error.what());
  }
}

// Sent without waiting for a reply; only an std::invalid_argument raised while sending is
// reported.
void ModelServiceConnection::cancel(const std::string& request) {
  try {
    connection_->call("cancelWithRequest:", {request});
  } catch (const std::invalid_argument& error) {
    throw ServiceError(std::string("The request could not be sent to BurnixModel (") + error.what() + ").");
  }
}

// The reply holds footprint, then peak; std::get throws std::bad_variant_access if either value is
// not std::uint64_t.
MemoryFigures ModelServiceConnection::memory() {
  auto reply = roundTrip(*connection_, "memoryWithReply:", {});
  return {std::get<std::uint64_t>(reply[0]), std::get<std::uint64_t>(reply[1])};
}

// An answer with neither audio nor error throws, so the caller gets either the service's bytes or
// an exception.
std::string ModelServiceConnection::speak(const std::string& directory, const std::string& cache,
                                          const std::string& text, const std::string& voice, double speed) {
  auto reply = roundTrip(*connection_, "speakWithDirectory:cache:text:voice:speed:reply:",
                         {fileURL(directory), fileURL(cache), text, voice, speed});
  throwIfError(reply[1]);
  auto audio = optionalString(reply[0]);
  if (!audio) throw ServiceError("BurnixModel answered without audio.");
  return std::move(*audio);
}

void ModelServiceConnection::prepareSpeech(const std::string& cache) {
  auto reply = roundTrip(*connection_, "prepareSpeechWithCache:reply:", {fileURL(cache)});
  throwIfError(reply[0]);
}

std::uint64_t ModelServiceConnection::speechMemory() {
  auto reply = roundTrip(*connection_, "speechMemoryWithReply:", {});
  return std::get<std::uint64_t>(reply[0]);
}

}  // namespace burnix
