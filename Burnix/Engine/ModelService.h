#pragma once
// What the service and its app share: the interface the service exports
// (ModelServiceProtocol), the callback interface the app exports
// (ModelServiceClient), the answer record of a text request, the raw speech
// answer and the service's error.
//
// File URLs travel as absolute paths. Data travels as bytes in a std::string.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class XPCConnection;
class XPCExportedObject;
class XPCInterface;
}  // namespace platform

namespace burnix {

// The service's error; what() is its message, the text the app shows.
class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

using ErrorReply = std::function<void(std::optional<std::string> error)>;
// Data (answer JSON or audio bytes) and error text; either may be absent.
using DataReply = std::function<void(std::optional<std::string> data, std::optional<std::string> error)>;
using MemoryReply = std::function<void(std::uint64_t footprint, std::uint64_t peak)>;
using SpeechMemoryReply = std::function<void(std::uint64_t bytes)>;

// The seven calls, in protocol order. Each reply block is called exactly once.
class ModelServiceProtocol {
 public:
  virtual ~ModelServiceProtocol() = default;

  // "loadWithDirectory:extraEOSTokens:reply:"
  virtual void load(std::string directory, std::vector<std::string> extraEOSTokens, ErrorReply reply) = 0;
  // "generateWithRequest:system:user:maxTokens:reply:"
  virtual void generate(std::string request, std::string system, std::string user, std::int64_t maxTokens,
                        DataReply reply) = 0;
  // "cancelWithRequest:"
  virtual void cancel(std::string request) = 0;
  // "memoryWithReply:"
  virtual void memory(MemoryReply reply) = 0;
  // "speakWithDirectory:cache:text:voice:speed:reply:"
  virtual void speak(std::string directory, std::string cache, std::string text, std::string voice, double speed,
                     DataReply reply) = 0;
  // "prepareSpeechWithCache:reply:"
  virtual void prepareSpeech(std::string cache, ErrorReply reply) = 0;
  // "speechMemoryWithReply:"
  virtual void speechMemory(SpeechMemoryReply reply) = 0;

  static const platform::XPCInterface& interface();
};

// The app's callback: "produced:request:" with the whole text so far.
class ModelServiceClient {
 public:
  virtual ~ModelServiceClient() = default;
  virtual void produced(std::string text, std::string request) = 0;

  static const platform::XPCInterface& interface();
};

// Objects a connection dispatches incoming calls to.
std::shared_ptr<platform::XPCExportedObject> exportModelService(std::shared_ptr<ModelServiceProtocol> service);
std::shared_ptr<platform::XPCExportedObject> exportModelServiceClient(std::shared_ptr<ModelServiceClient> client);

// The service's view of the app's callback over a connection. Holds the
// connection weakly; calls on a gone connection do nothing.
std::shared_ptr<ModelServiceClient> modelServiceClientProxy(const std::shared_ptr<platform::XPCConnection>& connection);

// The answer of a text request.
struct ModelAnswer {
  std::string text;
  std::int64_t promptTokens = 0;
  std::int64_t generatedTokens = 0;
  double seconds = 0;
  bool truncated = false;

  bool operator==(const ModelAnswer&) const = default;
};

// Compact JSON with the five keys in the order "text", "promptTokens",
// "generatedTokens", "seconds", "truncated". Throws ServiceError for a
// non-finite number of seconds.
std::string encodeModelAnswer(const ModelAnswer& answer);

class ModelAnswerDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// All five keys are required with their types; other keys are ignored.
ModelAnswer decodeModelAnswer(std::string_view json);

// The speech answer: samples as 32-bit floats in machine order, no header.
std::string encodeSpeechSamples(const float* samples, std::size_t count);
std::vector<float> decodeSpeechSamples(std::string_view bytes);

}  // namespace burnix
