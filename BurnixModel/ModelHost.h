#pragma once
// The object each connection exports: receives the seven calls, runs the ones
// that do real work as one task each and answers through their reply blocks.
// Owns the connection's text engine, the app's callback proxy (may be absent)
// and the table of running text requests, which makes cancel by id possible.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Burnix/Engine/ModelService.h"
#include "Platform/Concurrency/Task.h"

namespace burnix {

class Engine;
class LanguageModelLoader;
class Speaker;

class ModelHost final : public ModelServiceProtocol, public std::enable_shared_from_this<ModelHost> {
 public:
  // `client` may be null. Without a loader the build's own is used; without a
  // speaker, the process-wide one.
  explicit ModelHost(std::shared_ptr<ModelServiceClient> client,
                     std::shared_ptr<LanguageModelLoader> loader = nullptr, Speaker* speaker = nullptr);
  ~ModelHost() override;

  void load(std::string directory, std::vector<std::string> extraEOSTokens, ErrorReply reply) override;
  void generate(std::string request, std::string system, std::string user, std::int64_t maxTokens,
                DataReply reply) override;
  void cancel(std::string request) override;
  void memory(MemoryReply reply) override;
  void speak(std::string directory, std::string cache, std::string text, std::string voice, double speed,
             DataReply reply) override;
  void prepareSpeech(std::string cache, ErrorReply reply) override;
  void speechMemory(SpeechMemoryReply reply) override;

 private:
  void finishRequest(const std::string& request, const platform::CancellationToken& task);

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<ModelServiceClient> client_;
  Speaker& speaker_;
  std::mutex tasksMutex_;
  // Request id -> the cancellation state of its running task.
  std::unordered_map<std::string, platform::CancellationToken> tasks_;
};

}  // namespace burnix
