/*
 * Turns user input and chat messages into the JSON dictionaries a chat template consumes. Plain
 * text input becomes one user message, ready dictionaries pass through, and chat messages are
 * converted one by one into role, content and any tool fields. contentParts separately builds a
 * multi-part content list of text, image and video entries in one of three layouts, with image
 * labels as extra text parts. NoSystemMessageGenerator reuses the per-message conversion but drops
 * system turns.
 */
#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"

#include <string>

#include "Libraries/OrvaneCommon/Chat/Chat.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"
#include "Platform/Log/Log.h"

namespace orvane {

namespace json = platform::json;

namespace {

const platform::Logger& contentLog() {
  // A function-local static, so the logger is made once, on first use.
  static const platform::Logger log("orvane-lm", "MessageContent");
  return log;
}

json::Value textPart(const std::string& text) { return json::Value::object({{"type", "text"}, {"text", text}}); }

void appendImageParts(const Chat::Message& message, std::vector<json::Value>& parts) {
  // Image and video parts carry only their type; the media themselves never enter the dictionary.
  static const json::Value image = json::Value::object({{"type", "image"}});
  for (const UserInputImage& item : message.images) {
    if (item.label) {
      // A label holding a marker character is left out and an error is logged, but the image part
      // is still added below.
      if (const std::optional<char> marker = item.labelMarkerCharacter()) {
        contentLog().error(std::string("Leaving an image name out of the prompt: it holds `") + *marker +
                           "`, which vision models build their image placeholders from");
      } else {
        parts.push_back(textPart(UserInputImage::promptText(*item.label)));
      }
    }
    // Every image gets a placeholder part, labelled or not, so the number of image parts always
    // equals the number of images.
    parts.push_back(image);
  }
}

}  // namespace

std::vector<MessageGenerator::MessageDictionary> MessageGenerator::generate(const UserInput& input) const {
  const UserInput::Prompt& prompt = input.prompt();
  // Goes through the overridable vector overload, so a subclass that filters messages also applies
  // to plain text input.
  if (const std::string* text = prompt.asText()) return generate(std::vector<Chat::Message>{Chat::Message::user(*text)});
  // Already-built dictionaries are returned unchanged, bypassing any subclass filtering.
  if (const auto* messages = prompt.asMessages()) return *messages;
  return generate(*prompt.asChat());
}

std::vector<MessageGenerator::MessageDictionary> MessageGenerator::generate(
    const std::vector<Chat::Message>& messages) const {
  std::vector<MessageDictionary> out;
  out.reserve(messages.size());
  for (const Chat::Message& message : messages) out.push_back(generate(message));
  return out;
}

MessageGenerator::MessageDictionary MessageGenerator::generate(const Chat::Message& message) const {
  MessageMembers members;
  members.reserve(3);
  // Content here is always the plain text; attached media appear only through contentParts.
  members.emplace_back("role", json::Value(Chat::Message::rawValue(message.role)));
  members.emplace_back("content", json::Value(message.content));
  addToolMetadata(members, message);
  return json::Value::object(members);
}

void MessageGenerator::addToolMetadata(MessageMembers& dictionary, const Chat::Message& message) {
  if (!message.tool) return;
  // For a tool-role answer, "tool_call_id" and "name" are written only when present, and no
  // "tool_calls" key is added.
  if (const Chat::Message::Tool::Result* result = message.tool->result()) {
    if (result->id) dictionary.emplace_back("tool_call_id", json::Value(*result->id));
    if (result->name) dictionary.emplace_back("name", json::Value(*result->name));
    return;
  }
  const std::vector<ToolCall>& calls = *message.tool->calls();
  std::vector<json::Value> entries;
  entries.reserve(calls.size());
  for (const ToolCall& call : calls) {
    MessageMembers entry;
    entry.emplace_back("type", json::Value("function"));
    // Each call becomes {"type":"function","function":{"name","arguments"}}, plus "id" when known,
    // with the arguments as an object.
    entry.emplace_back("function", json::Value::object({{"name", json::Value(call.function.name)},
                                                         {"arguments", call.function.argumentsObject()}}));
    if (call.id) entry.emplace_back("id", json::Value(*call.id));
    entries.push_back(json::Value::object(entry));
  }
  // An empty call list still writes an empty "tool_calls" array.
  dictionary.emplace_back("tool_calls", json::Value::array(entries));
}

std::vector<json::Value> MessageGenerator::contentParts(const Chat::Message& message, MessageContentLayout layout) {
  std::vector<json::Value> parts;
  // Capacity estimate: up to two parts per image (label and placeholder), one per video and one
  // for the text; audio is never added.
  parts.reserve(message.images.size() * 2 + message.videos.size() + 1);
  switch (layout) {
    case MessageContentLayout::imagesThenVideosThenText: {
      appendImageParts(message, parts);
      static const json::Value video = json::Value::object({{"type", "video"}});
      // One placeholder per video; for example, two unlabelled images and one video give image,
      // image, video, text.
      parts.insert(parts.end(), message.videos.size(), video);
      parts.push_back(textPart(message.content));
      break;
    }
    case MessageContentLayout::imagesThenText:
      appendImageParts(message, parts);
      parts.push_back(textPart(message.content));
      break;
    case MessageContentLayout::textThenImages:
      parts.push_back(textPart(message.content));
      appendImageParts(message, parts);
      break;
  }
  return parts;
}

std::vector<MessageGenerator::MessageDictionary> NoSystemMessageGenerator::generate(
    const std::vector<Chat::Message>& messages) const {
  std::vector<MessageDictionary> out;
  out.reserve(messages.size());
  for (const Chat::Message& message : messages) {
    // System messages are skipped entirely, not merged into another turn.
    if (message.role != Chat::Message::Role::system) out.push_back(MessageGenerator::generate(message));
  }
  return out;
}

}  // namespace orvane
