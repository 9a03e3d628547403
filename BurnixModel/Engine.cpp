#include "BurnixModel/Engine.h"

#include <algorithm>

#include "Platform/Concurrency/Task.h"

namespace burnix {

Engine::Engine(std::shared_ptr<LanguageModelLoader> loader) : loader_(std::move(loader)) {}

Engine::LoadTicket Engine::takeLoadTicket() {
  std::lock_guard lock(state_);
  return ++lastTicket_;
}

void Engine::load(const std::string& directory, const std::set<std::string>& extraEOSTokens) {
  load(directory, extraEOSTokens, takeLoadTicket());
}

void Engine::load(const std::string& directory, const std::set<std::string>& extraEOSTokens, LoadTicket ticket) {
  {
    std::lock_guard lock(state_);
    if (container_ && directory_ == directory) {
      // Asking again for the loaded model counts as the latest load.
      loadedTicket_ = std::max(loadedTicket_, ticket);
      return;
    }
  }
  // The state is free while the model loads. A load asked for earlier than
  // the one now in place must not replace it: the app was told, in order,
  // that each succeeded, and takes the last one as loaded.
  auto container = loader_->load(directory, extraEOSTokens);
  std::lock_guard lock(state_);
  if (ticket < loadedTicket_) return;
  container_ = std::move(container);
  directory_ = directory;
  loadedTicket_ = ticket;
}

ModelAnswer Engine::generate(const std::string& system, const std::string& user, std::int64_t maxTokens,
                             const std::function<void(const std::string&)>& onText,
                             const platform::CancellationToken& token) {
  std::shared_ptr<LanguageModelContainer> container;
  {
    std::lock_guard lock(state_);
    container = container_;
  }
  if (!container) throw ServiceError("The model is not loaded.");
  std::unique_ptr<GenerationStream> stream = container->generate(system, user, maxTokens);

  ModelAnswer answer;
  while (auto event = stream->next()) {
    std::lock_guard lock(events_);
    if (token.isCancelled()) throw CancellationError();
    if (auto* chunk = std::get_if<GenerationChunk>(&*event)) {
      answer.text += chunk->text;
      if (onText) onText(answer.text);
    } else if (auto* info = std::get_if<GenerationInfo>(&*event)) {
      answer.promptTokens = info->promptTokenCount;
      answer.generatedTokens = info->generationTokenCount;
      answer.seconds = info->generateTime;
      answer.truncated = info->stoppedByLength;
    }
  }
  return answer;
}

}  // namespace burnix
