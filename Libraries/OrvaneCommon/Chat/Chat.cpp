/*
 * Builds chat messages and converts roles to and from their raw names. Each factory fills only the
 * media and tool fields that suit its role and hands everything to the one constructor. The role
 * names live in a single table indexed by the enum value, which serves both directions of the
 * conversion.
 */
#include "Libraries/OrvaneCommon/Chat/Chat.h"

#include <array>

namespace orvane::Chat {

namespace {
// The order must match the Role enumerators (user, assistant, system, tool), because rawValue
// indexes by the enumerator's integer value and roleFromRawValue casts the found index back.
constexpr std::array<std::string_view, 4> kRoleNames = {"user", "assistant", "system", "tool"};
}

Message::Message(Role role, std::string content, std::vector<UserInputImage> images,
                 std::vector<UserInputVideo> videos, std::vector<UserInputAudio> audios, std::optional<Tool> tool)
    : role(role),
      content(std::move(content)),
      images(std::move(images)),
      videos(std::move(videos)),
      audios(std::move(audios)),
      tool(std::move(tool)) {}

Message Message::system(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos) {
  return Message(Role::system, std::move(content), std::move(images), std::move(videos));
}

Message Message::user(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                      std::vector<UserInputAudio> audios) {
  return Message(Role::user, std::move(content), std::move(images), std::move(videos), std::move(audios));
}

Message Message::assistant(std::string content, std::vector<UserInputImage> images,
                           std::vector<UserInputVideo> videos, std::optional<std::vector<ToolCall>> toolCalls) {
  std::optional<Tool> tool;
  // An empty list still makes tool data holding zero calls, which compares unequal to a message
  // with no tool data.
  if (toolCalls) tool = Tool::calls(std::move(*toolCalls));
  return Message(Role::assistant, std::move(content), std::move(images), std::move(videos), {}, std::move(tool));
}

Message Message::toolResult(std::string content, std::optional<std::string> id, std::optional<std::string> name) {
  std::optional<Tool> tool;
  // With neither an id nor a name, the message carries no tool data at all.
  if (id || name) tool = Tool::result(std::move(id), std::move(name));
  return Message(Role::tool, std::move(content), {}, {}, {}, std::move(tool));
}

// Looks up the table by the enumerator's integer value; for example, Role::system is 2 and gives
// "system".
std::string_view Message::rawValue(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::optional<Message::Role> Message::roleFromRawValue(std::string_view rawValue) {
  for (std::size_t k = 0; k < kRoleNames.size(); ++k) {
    // A linear scan of four entries, where the matching index is the enumerator value; for
    // example, "tool" at index 3 gives Role::tool.
    if (kRoleNames[k] == rawValue) return static_cast<Role>(k);
  }
  return std::nullopt;
}

}  // namespace orvane::Chat
