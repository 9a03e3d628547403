#pragma once
// The app's view of the service: one connection with the seven calls as
// blocking calls, and the streamed text of "produced:request:". Every call
// throws ServiceError with the service's error text, or ServiceConnectionError
// when the connection goes away before the answer. Calls may come from
// several threads at once (e.g. cancel while generate waits).
//
// Destroying the connection invalidates it, which ends the service process.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burnix/Engine/ModelService.h"

namespace platform {
class XPCConnection;
}

namespace burnix {

// The connection failed (the service went away, dropped or could not send an
// answer), as opposed to an error the service answered with.
class ServiceConnectionError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

struct MemoryFigures {
  std::uint64_t footprint = 0;
  std::uint64_t peak = 0;
};

class ModelServiceConnection {
 public:
  using ProducedHandler = std::function<void(const std::string& text, const std::string& request)>;

  // Starts a BurnixModel process of its own over a socket pair.
  static std::unique_ptr<ModelServiceConnection> launch(ProducedHandler onProduced = {});
  // Connects to a service listening on a Unix-domain socket.
  static std::unique_ptr<ModelServiceConnection> connect(const std::string& socketPath,
                                                         ProducedHandler onProduced = {});

  // Over a connected socket; `servicePid` is the service's process when this
  // side started it (-1 otherwise).
  ModelServiceConnection(int fd, ProducedHandler onProduced, pid_t servicePid = -1);
  ~ModelServiceConnection();

  ModelServiceConnection(const ModelServiceConnection&) = delete;
  ModelServiceConnection& operator=(const ModelServiceConnection&) = delete;

  void load(const std::string& directory, const std::vector<std::string>& extraEOSTokens);
  // The answer, or nothing when the request was cancelled.
  std::optional<ModelAnswer> generate(const std::string& request, const std::string& system,
                                      const std::string& user, std::int64_t maxTokens);
  void cancel(const std::string& request);
  MemoryFigures memory();
  // Raw 32-bit float samples (decodeSpeechSamples).
  std::string speak(const std::string& directory, const std::string& cache, const std::string& text,
                    const std::string& voice, double speed);
  void prepareSpeech(const std::string& cache);
  std::uint64_t speechMemory();

  // The service's process when this side started it, else -1. The owner reaps
  // it (waitpid) once the connection is gone, if it outlives the service.
  pid_t servicePid() const { return servicePid_; }
  // Ends the connection (and with it the service) and waits for its handlers.
  void invalidate();

 private:
  std::shared_ptr<platform::XPCConnection> connection_;
  pid_t servicePid_;
};

}  // namespace burnix
