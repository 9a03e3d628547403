/*
 * Each accessor goes through update, which passes the stored context by reference, so only the one
 * requested member is copied out, not the whole context as read would. The conveniences build on
 * these copies.
 */
#include "Libraries/OrvaneCommon/ModelContainer.h"

#include "Platform/JSON/Value.h"

namespace orvane {

ModelContainer::ModelContainer(ModelContext context) : context_(std::move(context)) {}

std::shared_ptr<UserInputProcessor> ModelContainer::processor() {
  return context_.update([](ModelContext& c) { return c.processor; });
}

std::shared_ptr<Tokenizer> ModelContainer::tokenizer() {
  return context_.update([](ModelContext& c) { return c.tokenizer; });
}

ModelConfiguration ModelContainer::configuration() {
  return context_.update([](ModelContext& c) { return c.configuration; });
}

// Copies the whole configuration first, then may throw for an unresolved hub id.
std::filesystem::path ModelContainer::modelDirectory() { return configuration().modelDirectory(); }

std::filesystem::path ModelContainer::tokenizerDirectory() { return configuration().tokenizerDirectory(); }

std::vector<std::int64_t> ModelContainer::encode(std::string_view text) { return tokenizer()->encode(text); }

std::string ModelContainer::decode(std::span<const std::int64_t> tokenIds) { return tokenizer()->decode(tokenIds); }

// Each text message becomes a JSON object whose values are strings, with its fields kept in their
// given order.
std::vector<std::int64_t> ModelContainer::applyChatTemplate(const std::vector<TextMessage>& messages) {
  std::vector<Tokenizer::Message> values;
  values.reserve(messages.size());
  for (const TextMessage& message : messages) {
    std::vector<std::pair<std::string, platform::json::Value>> members;
    members.reserve(message.size());
    for (const auto& [key, text] : message) members.emplace_back(key, platform::json::Value(text));
    values.push_back(platform::json::Value::object(members));
  }
  return tokenizer()->applyChatTemplate(values);
}

}  // namespace orvane
