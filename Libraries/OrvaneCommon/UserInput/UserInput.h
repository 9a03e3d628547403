#pragma once
// What a caller hands to an input processor before anything is tokenized: the
// prompt (plain text, ready message dictionaries or chat messages), its media,
// tool specifications, extra chat-template values and media processing options.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Libraries/OrvaneCommon/Chat/Chat.h"
#include "Libraries/OrvaneCommon/UserInput/UserInputMedia.h"
#include "Platform/JSON/Value.h"

namespace orvane {

class Tokenizer;

struct CGSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const CGSize&, const CGSize&) = default;
};

struct UserInputVideoProcessing {
  struct TargetFrames {
    int count = 0;
    friend bool operator==(const TargetFrames&, const TargetFrames&) = default;
  };
  struct FramesPerSecond {
    double rate = 0;
    friend bool operator==(const FramesPerSecond&, const FramesPerSecond&) = default;
  };
  using SamplingMethod = std::variant<TargetFrames, FramesPerSecond>;

  std::optional<SamplingMethod> sampling;

  UserInputVideoProcessing() = default;
  explicit UserInputVideoProcessing(std::optional<SamplingMethod> sampling) : sampling(std::move(sampling)) {}
  static UserInputVideoProcessing targetFrames(int count) { return UserInputVideoProcessing(TargetFrames{count}); }
  static UserInputVideoProcessing targetFramesPerSecond(double rate) {
    return UserInputVideoProcessing(FramesPerSecond{rate});
  }

  // Views of `sampling`: writing absent clears it only when it holds that kind.
  std::optional<int> targetFrames() const;
  void setTargetFrames(std::optional<int> count);
  std::optional<double> targetFramesPerSecond() const;
  void setTargetFramesPerSecond(std::optional<double> rate);

  friend bool operator==(const UserInputVideoProcessing&, const UserInputVideoProcessing&) = default;
};

enum class UserInputAudioFormat { linearPCM };
// The four characters "lpcm" as a big-endian 32-bit code.
inline constexpr std::uint32_t asAudioFormatID(UserInputAudioFormat) { return 1819304813u; }

struct UserInputAudioProcessing {
  double sampleRate = 48000;
  int channels = 1;
  UserInputAudioFormat audioFormat = UserInputAudioFormat::linearPCM;
  friend bool operator==(const UserInputAudioProcessing&, const UserInputAudioProcessing&) = default;
};

struct UserInputProcessing {
  std::optional<CGSize> resize;
  UserInputVideoProcessing video;
  UserInputAudioProcessing audio;
  std::optional<int> minPixels;
  std::optional<int> maxPixels;
  friend bool operator==(const UserInputProcessing&, const UserInputProcessing&) = default;
};

class UserInput {
 public:
  using Image = UserInputImage;
  using Video = UserInputVideo;
  using VideoFrame = UserInputVideoFrame;
  using Audio = UserInputAudio;
  using Processing = UserInputProcessing;
  using VideoProcessing = UserInputVideoProcessing;
  using AudioProcessing = UserInputAudioProcessing;
  using AudioFormat = UserInputAudioFormat;
  // A message dictionary: a JSON object with "role", "content", ...
  using MessageDictionary = platform::json::Value;
  using ToolSpec = platform::json::Value;

  class Prompt {
   public:
    static Prompt text(std::string text) { return Prompt(Storage(std::in_place_index<0>, std::move(text))); }
    static Prompt messages(std::vector<MessageDictionary> messages) {
      return Prompt(Storage(std::in_place_index<1>, std::move(messages)));
    }
    static Prompt chat(std::vector<Chat::Message> messages) {
      return Prompt(Storage(std::in_place_index<2>, std::move(messages)));
    }

    // The payload of that kind; null for the other kinds.
    const std::string* asText() const { return std::get_if<0>(&storage_); }
    const std::vector<MessageDictionary>* asMessages() const { return std::get_if<1>(&storage_); }
    const std::vector<Chat::Message>* asChat() const { return std::get_if<2>(&storage_); }
    std::vector<Chat::Message>* asChat() { return std::get_if<2>(&storage_); }

    // The text; the messages' JSON texts, or the chat's contents, one per line.
    std::string description() const;

   private:
    using Storage = std::variant<std::string, std::vector<MessageDictionary>, std::vector<Chat::Message>>;
    explicit Prompt(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
  };

  // A chat of one user message holding the text and the media.
  UserInput(std::string prompt, std::vector<Image> images = {}, std::vector<Video> videos = {},
            std::vector<Audio> audios = {}, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
            std::optional<platform::json::Value> additionalContext = std::nullopt);
  UserInput(const char* prompt) : UserInput(std::string(prompt)) {}
  // Ready message dictionaries with the given media.
  static UserInput fromMessages(std::vector<MessageDictionary> messages, std::vector<Image> images = {},
                                std::vector<Video> videos = {}, std::vector<Audio> audios = {},
                                std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                                std::optional<platform::json::Value> additionalContext = std::nullopt);
  // Any prompt; a chat's media come from its messages and the given lists are ignored.
  UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos, std::vector<Audio> audios,
            Processing processing = {}, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
            std::optional<platform::json::Value> additionalContext = std::nullopt);
  // A chat; the media come from its messages.
  UserInput(std::vector<Chat::Message> chat, Processing processing = {},
            std::optional<std::vector<ToolSpec>> tools = std::nullopt,
            std::optional<platform::json::Value> additionalContext = std::nullopt);

  const Prompt& prompt() const { return prompt_; }
  // Storing a chat replaces images, videos and audios by the chat's own media;
  // another kind leaves them as they are.
  void setPrompt(Prompt prompt);
  // Changes the prompt in place, then recollects the media as setPrompt does
  // (not when `change` throws).
  template <class F>
  void updatePrompt(F&& change) {
    change(prompt_);
    collectMedia();
  }

  // A copy whose chat images lose the labels the tokenizer would read as
  // special tokens (each removal logged); other prompts come back unchanged.
  UserInput removingSpecialTokenLabels(const Tokenizer& tokenizer) const;

  std::vector<Image> images;
  std::vector<Video> videos;
  std::vector<Audio> audios;
  std::optional<std::vector<ToolSpec>> tools;
  // A JSON object of extra chat-template values.
  std::optional<platform::json::Value> additionalContext;
  Processing processing;

 private:
  void collectMedia();

  Prompt prompt_;
};

class UserInputError : public std::exception {
 public:
  enum class Case { unableToLoad, arrayError, noAudioData, notImplemented };

  static UserInputError unableToLoad(const std::filesystem::path& url);
  static UserInputError arrayError(std::string message);
  static UserInputError noAudioData(const std::filesystem::path& url);
  static UserInputError notImplemented();

  Case kind() const { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  UserInputError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Case kind_;
  std::string text_;
};

}  // namespace orvane
