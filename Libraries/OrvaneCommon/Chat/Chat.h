#pragma once
// Chat messages: who speaks, the text, attached media and tool data. The unit
// in which every caller describes a conversation; plain values.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/ToolCall.h"
#include "Libraries/OrvaneCommon/UserInput/UserInputMedia.h"

namespace orvane::Chat {

struct Message {
  enum class Role { user, assistant, system, tool };

  // Tool data of a message: the calls an assistant message made, or the
  // identity of the call a tool message answers.
  class Tool {
   public:
    struct Result {
      std::optional<std::string> id;
      std::optional<std::string> name;
      friend bool operator==(const Result&, const Result&) = default;
    };

    static Tool calls(std::vector<ToolCall> calls) { return Tool(Storage(std::move(calls))); }
    static Tool result(std::optional<std::string> id, std::optional<std::string> name) {
      return Tool(Storage(Result{std::move(id), std::move(name)}));
    }

    // The held calls; null for a result.
    const std::vector<ToolCall>* calls() const { return std::get_if<std::vector<ToolCall>>(&storage_); }
    // The held result; null for calls.
    const Result* result() const { return std::get_if<Result>(&storage_); }

    friend bool operator==(const Tool&, const Tool&) = default;

   private:
    using Storage = std::variant<std::vector<ToolCall>, Result>;
    explicit Tool(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
  };

  Role role;
  std::string content;
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  std::vector<UserInputAudio> audios;
  std::optional<Tool> tool;

  Message(Role role, std::string content, std::vector<UserInputImage> images = {},
          std::vector<UserInputVideo> videos = {}, std::vector<UserInputAudio> audios = {},
          std::optional<Tool> tool = std::nullopt);

  static Message system(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {});
  static Message user(std::string content, std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {}, std::vector<UserInputAudio> audios = {});
  // toolCalls given (an empty list included) makes tool data; absent makes none.
  static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                           std::vector<UserInputVideo> videos = {},
                           std::optional<std::vector<ToolCall>> toolCalls = std::nullopt);
  // A tool-role message; tool data only when an id or a name is given. (Not
  // `tool`: that name is the field.)
  static Message toolResult(std::string content, std::optional<std::string> id = std::nullopt,
                      std::optional<std::string> name = std::nullopt);

  // "user", "assistant", "system", "tool".
  static std::string_view rawValue(Role role);
  // Exact, case-sensitive match of the four raw values; absent otherwise.
  static std::optional<Role> roleFromRawValue(std::string_view rawValue);
};

}  // namespace orvane::Chat
