#pragma once
// Turns a caller's input into the message dictionaries a chat template
// receives, one JSON object per turn ("role", "content", tool metadata).
// Configurations compare generators only by their concrete type.
//
// The three steps call each other through the generator: generate(input) uses
// this generator's generate(messages), which uses its generate(message), so a
// generator that replaces one step keeps the others. A subclass that
// overrides one overload writes `using MessageGenerator::generate;`.

#include <string>
#include <utility>
#include <vector>

#include "Platform/JSON/Value.h"

namespace orvane {

class UserInput;
namespace Chat {
struct Message;
}

// How a message's text and media are laid out as content parts.
enum class MessageContentLayout { imagesThenVideosThenText, imagesThenText, textThenImages };

class MessageGenerator {
 public:
  using MessageDictionary = platform::json::Value;
  // A dictionary under construction; a repeated key keeps its first position
  // and its last value.
  using MessageMembers = std::vector<std::pair<std::string, platform::json::Value>>;

  virtual ~MessageGenerator() = default;

  // Text: one user message; ready dictionaries: unchanged; chat: generate(messages).
  // Only the prompt is read.
  virtual std::vector<MessageDictionary> generate(const UserInput& input) const;
  // generate(message) for each message, in order.
  virtual std::vector<MessageDictionary> generate(const std::vector<Chat::Message>& messages) const;
  // "role", "content", then the tool metadata; media are not represented.
  virtual MessageDictionary generate(const Chat::Message& message) const;

  // "tool_call_id" and "name" of a tool result, or "tool_calls" (an empty
  // list included) of an assistant's calls; nothing without tool data.
  static void addToolMetadata(MessageMembers& dictionary, const Chat::Message& message);
  // {"type": "text", "text": ...}, {"type": "image"}, {"type": "video"} in the
  // layout's order; a label becomes a "[label]" text part before its image,
  // unless it holds a placeholder character (then it is left out, with a warning).
  static std::vector<platform::json::Value> contentParts(const Chat::Message& message, MessageContentLayout layout);
};

}  // namespace orvane
