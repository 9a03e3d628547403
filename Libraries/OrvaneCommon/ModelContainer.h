#pragma once
// The holder through which a loaded model is used. Its operations run one at
// a time, first come first served, under the container's lock; conveniences
// copy the part they need out and do their work after releasing it. The lock
// is not reentrant: a body must not call back into the same container.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"

namespace orvane {

class ModelContainer {
 public:
  // One chat message as text fields, in order ("role", "content", ...).
  using TextMessage = std::vector<std::pair<std::string, std::string>>;

  explicit ModelContainer(ModelContext context);
  ModelContainer(const ModelContainer&) = delete;
  ModelContainer& operator=(const ModelContainer&) = delete;

  // body(ModelContext copy) or body(LanguageModel&, const Tokenizer&), under the lock.
  template <class F>
  decltype(auto) perform(F&& body) {
    return context_.read([&](ModelContext context) -> decltype(auto) {
      if constexpr (std::is_invocable_v<F&, ModelContext&>) return body(context);
      else return body(*context.model, static_cast<const Tokenizer&>(*context.tokenizer));
    });
  }

  // body(context, values) or body(model, tokenizer, values), under the lock.
  template <class Values, class F>
  decltype(auto) perform(const Values& values, F&& body) {
    return context_.read([&](ModelContext context) -> decltype(auto) {
      if constexpr (std::is_invocable_v<F&, ModelContext&, const Values&>) return body(context, values);
      else return body(*context.model, static_cast<const Tokenizer&>(*context.tokenizer), values);
    });
  }

  // body(context, value): the value is boxed before the lock is taken and
  // moved out inside it, so it is handed over exactly once.
  template <class T, class F>
  decltype(auto) performNonSendable(T value, F&& body) {
    SendableBox<T> box(std::move(value));
    return context_.read([&](ModelContext context) -> decltype(auto) { return body(context, box.consume()); });
  }

  // body(ModelContext&) on the stored context; it may replace any part.
  template <class F>
  void update(F&& body) {
    context_.update([&](ModelContext& context) { body(context); });
  }

  std::shared_ptr<UserInputProcessor> processor();
  std::shared_ptr<Tokenizer> tokenizer();
  ModelConfiguration configuration();
  // Throws ModelConfiguration::DirectoryError for a hub id never resolved.
  std::filesystem::path modelDirectory();
  std::filesystem::path tokenizerDirectory();

  // These run on a copied tokenizer, outside the lock.
  std::vector<std::int64_t> encode(std::string_view text);
  std::string decode(std::span<const std::int64_t> tokenIds);
  std::string decodeTokens(std::span<const std::int64_t> tokens) { return decode(tokens); }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<TextMessage>& messages);

 private:
  SerialAccessContainer<ModelContext> context_;
};

}  // namespace orvane
