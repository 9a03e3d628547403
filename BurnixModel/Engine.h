#pragma once
// The language-model side of one connection: loads a model directory into a
// container and answers a text request, streaming the growing text.
//
// The runtime plugs in through LanguageModelLoader and LanguageModelContainer
// (RuntimeLanguageModel.cpp); tests plug in stand-ins.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "Burnix/Engine/ModelService.h"

namespace platform {
class CancellationToken;
}

namespace burnix {

// Thrown when a request's task is cancelled; never reaches the app as an error.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The request was cancelled."; }
};

struct GenerationChunk {
  std::string text;
};

struct GenerationInfo {
  std::int64_t promptTokenCount = 0;
  std::int64_t generationTokenCount = 0;
  double generateTime = 0;
  bool stoppedByLength = false;  // stop reason `length`
};

struct GenerationToolCall {};  // tool calls and rejected tool calls: not used here

using GenerationEvent = std::variant<GenerationChunk, GenerationInfo, GenerationToolCall>;

// The events of one generation. Destroying the stream ends its token loop.
class GenerationStream {
 public:
  virtual ~GenerationStream() = default;
  // Blocks for the next event; nothing at the end. A token loop that failed
  // throws its error once its events are delivered.
  virtual std::optional<GenerationEvent> next() = 0;
};

// A loaded model. generate() prepares one request (two chat messages, the chat
// template with thinking off, greedy settings, the channel markers masked)
// while it holds the model, then returns the stream of its token loop.
class LanguageModelContainer {
 public:
  virtual ~LanguageModelContainer() = default;
  virtual std::unique_ptr<GenerationStream> generate(const std::string& system, const std::string& user,
                                                     std::int64_t maxTokens) = 0;
};

class LanguageModelLoader {
 public:
  virtual ~LanguageModelLoader() = default;
  // Loads the directory; never downloads. Throws with the error's text.
  virtual std::shared_ptr<LanguageModelContainer> load(const std::string& directory,
                                                       const std::set<std::string>& extraEOSTokens) = 0;
};

// The loader on the language-model runtime: the factory loads the directory
// with a downloader that refuses and the tokenizer files beside the weights.
std::shared_ptr<LanguageModelLoader> defaultLanguageModelLoader();

class Engine {
 public:
  explicit Engine(std::shared_ptr<LanguageModelLoader> loader = defaultLanguageModelLoader());

  // The order in which loads were asked for: take one when the request
  // arrives, before its work is scheduled.
  using LoadTicket = std::uint64_t;
  LoadTicket takeLoadTicket();

  // Loading the directory already loaded returns at once (its extra
  // end-of-sequence tokens are not applied). A failed load keeps the model.
  // Of loads running at once, the one asked for last stays loaded, whichever
  // finishes last; an earlier one that finishes later still succeeds.
  void load(const std::string& directory, const std::set<std::string>& extraEOSTokens);
  void load(const std::string& directory, const std::set<std::string>& extraEOSTokens, LoadTicket ticket);

  // Throws ServiceError "The model is not loaded." without a model, and
  // CancellationError when `token` is cancelled before an event is handled.
  // `onText` gets the whole text so far after each chunk.
  ModelAnswer generate(const std::string& system, const std::string& user, std::int64_t maxTokens,
                       const std::function<void(const std::string&)>& onText,
                       const platform::CancellationToken& token);

 private:
  std::shared_ptr<LanguageModelLoader> loader_;
  std::mutex state_;  // container_ and directory_, replaced together
  std::shared_ptr<LanguageModelContainer> container_;
  std::optional<std::string> directory_;
  LoadTicket lastTicket_ = 0;    // the latest ticket handed out
  LoadTicket loadedTicket_ = 0;  // the ticket of the load container_ stands for
  std::mutex events_;  // events of all requests are handled one at a time
};

}  // namespace burnix
