/*
 * Serves one connection's calls. load, speak, prepareSpeech and speechMemory each run as a
 * detached task that replies when done, while memory replies on the calling thread. generate runs
 * as a cancellable task whose token is kept in tasks_ under its request id until the task
 * finishes. Errors reach the reply as the exception's text. A cancelled generation replies with
 * neither data nor error.
 */
#include "BurnixModel/ModelHost.h"

#include <set>

#include "BurnixModel/Engine.h"
#include "BurnixModel/Speaker.h"
#include "Platform/Mach/TaskInfo.h"

namespace burnix {

namespace {

// Runs work as an unstructured task that nobody waits for.
template <class F>
void startTask(F work) {
  // Nothing can catch a detached task's exception, so every task below catches its own.
  platform::Task<void>::run(std::move(work)).detach();
}

std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

ModelHost::ModelHost(std::shared_ptr<ModelServiceClient> client, std::shared_ptr<LanguageModelLoader> loader,
                     Speaker* speaker)
    : engine_(std::make_shared<Engine>(loader ? std::move(loader) : defaultLanguageModelLoader())),
      client_(std::move(client)),
      speaker_(speaker ? *speaker : Speaker::shared()) {}

ModelHost::~ModelHost() = default;

void ModelHost::load(std::string directory, std::vector<std::string> extraEOSTokens, ErrorReply reply) {
  // Tickets follow the order the calls arrived in, whatever order tasks start.
  const Engine::LoadTicket ticket = engine_->takeLoadTicket();
  // The task holds the engine itself rather than the host, so the load can finish after the host
  // is gone.
  startTask([engine = engine_, directory = std::move(directory), tokens = std::move(extraEOSTokens),
             reply = std::move(reply), ticket] {
    try {
      // Duplicate tokens collapse in the set.
      engine->load(directory, std::set<std::string>(tokens.begin(), tokens.end()), ticket);
      reply(std::nullopt);
    } catch (const std::exception& error) {
      reply(describe(error));
    }
  });
}

void ModelHost::generate(std::string request, std::string system, std::string user, std::int64_t maxTokens,
                         DataReply reply) {
  // Holding the lock until the token is stored keeps a fast task's finishRequest, which takes the
  // same lock, from running before the entry exists and leaving it behind.
  std::lock_guard lock(tasksMutex_);
  // shared_from_this requires the host to be owned by a shared_ptr. The request is copied, not
  // moved, because it is still needed for the table.
  auto task = platform::Task<void>::run([self = shared_from_this(), request, system = std::move(system),
                                         user = std::move(user), maxTokens,
                                         reply = std::move(reply)](const platform::CancellationToken& token) {
    auto onText = [&](const std::string& text) {
      // Each chunk sends the whole text so far, tagged with its request id.
      if (self->client_) self->client_->produced(text, request);
    };
    try {
      ModelAnswer answer = self->engine_->generate(system, user, maxTokens, onText, token);
      reply(encodeModelAnswer(answer), std::nullopt);
    } catch (const CancellationError&) {
      reply(std::nullopt, std::nullopt);
    } catch (const std::exception& error) {
      reply(std::nullopt, describe(error));
    } catch (...) {
      reply(std::nullopt, "The request failed.");
    }
    // Runs after the reply, whatever the outcome.
    self->finishRequest(request, token);
  });
  // A request under the same id is replaced, not cancelled: it runs on.
  tasks_.insert_or_assign(std::move(request), task.token());
  task.detach();
}

void ModelHost::finishRequest(const std::string& request, const platform::CancellationToken& task) {
  std::lock_guard lock(tasksMutex_);
  auto it = tasks_.find(request);
  // A later request may have taken the id: its entry must stay cancellable.
  if (it != tasks_.end() && it->second.sameState(task)) tasks_.erase(it);
}

void ModelHost::cancel(std::string request) {
  std::optional<platform::CancellationToken> task;
  {
    std::lock_guard lock(tasksMutex_);
    auto it = tasks_.find(request);
    // The token is copied under the lock and cancelled outside it. An unknown or finished id does
    // nothing.
    if (it != tasks_.end()) task = it->second;
  }
  if (task) task->cancel();
}

void ModelHost::memory(MemoryReply reply) {
  platform::TaskFootprint figures = platform::currentTaskFootprint();
  reply(figures.footprint, figures.peak);
}

void ModelHost::speak(std::string directory, std::string cache, std::string text, std::string voice, double speed,
                      DataReply reply) {
  // Speech work uses only the speaker and never the text engine.
  startTask([&speaker = speaker_, directory = std::move(directory), cache = std::move(cache), text = std::move(text),
             voice = std::move(voice), speed, reply = std::move(reply)] {
    try {
      reply(speaker.speak(text, voice, speed, directory, cache), std::nullopt);
    } catch (const std::exception& error) {
      reply(std::nullopt, describe(error));
    }
  });
}

void ModelHost::prepareSpeech(std::string cache, ErrorReply reply) {
  startTask([&speaker = speaker_, cache = std::move(cache), reply = std::move(reply)] {
    try {
      speaker.backend().preparePhonemizer(cache);
      reply(std::nullopt);
    } catch (const std::exception& error) {
      reply(describe(error));
    }
  });
}

void ModelHost::speechMemory(SpeechMemoryReply reply) {
  startTask([&speaker = speaker_, reply = std::move(reply)] { reply(speaker.memory()); });
}

}  // namespace burnix
