/*
 * Implements the prompt forms and media lists of a user input, the video-sampling settings and the
 * error messages. A prompt is plain text, a list of message dictionaries, or a chat of messages.
 * When it is a chat, collectMedia rebuilds the images, videos and audios vectors from the
 * messages, so the constructors taking a Prompt or a chat, and setPrompt, call it once the prompt
 * is set. removingSpecialTokenLabels returns a copy that drops, and logs, each image label the
 * tokenizer would read as special tokens.
 */
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"

#include "Libraries/OrvaneCommon/UserInput/UserInputProcessor.h"
#include "Platform/JSON/Writer.h"
#include "Platform/Log/Log.h"

namespace orvane {

namespace {

// A function-local static, so the logger is built once, on first use.
const platform::Logger& contentLog() {
  static const platform::Logger log("orvane-lm", "MessageContent");
  return log;
}

}  // namespace

std::string UserInput::Prompt::description() const {
  // Text comes back as is; each message dictionary is written as JSON, and each chat message adds
  // only its content, one entry per line.
  if (const std::string* text = asText()) return *text;
  std::string out;
  bool first = true;
  if (const auto* messages = asMessages()) {
    for (const MessageDictionary& message : *messages) {
      if (!first) out += '\n';
      first = false;
      platform::json::write(message, out);
    }
    return out;
  }
  for (const Chat::Message& message : *asChat()) {
    if (!first) out += '\n';
    first = false;
    out += message.content;
  }
  return out;
}

// The media lists are copied from the parameters, which are then moved into a single user message;
// collectMedia is not called here.
UserInput::UserInput(std::string prompt, std::vector<Image> images, std::vector<Video> videos,
                     std::vector<Audio> audios, std::optional<std::vector<ToolSpec>> tools,
                     std::optional<platform::json::Value> additionalContext)
    : images(images),
      videos(videos),
      audios(audios),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      prompt_(Prompt::chat({Chat::Message::user(std::move(prompt), std::move(images), std::move(videos),
                                                std::move(audios))})) {}

UserInput UserInput::fromMessages(std::vector<MessageDictionary> messages, std::vector<Image> images,
                                  std::vector<Video> videos, std::vector<Audio> audios,
                                  std::optional<std::vector<ToolSpec>> tools,
                                  std::optional<platform::json::Value> additionalContext) {
  // A messages prompt has no chat, so collectMedia in the delegated constructor keeps the passed
  // media lists as given.
  return UserInput(Prompt::messages(std::move(messages)), std::move(images), std::move(videos), std::move(audios),
                   Processing{}, std::move(tools), std::move(additionalContext));
}

UserInput::UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos, std::vector<Audio> audios,
                     Processing processing, std::optional<std::vector<ToolSpec>> tools,
                     std::optional<platform::json::Value> additionalContext)
    : images(std::move(images)),
      videos(std::move(videos)),
      audios(std::move(audios)),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      processing(std::move(processing)),
      prompt_(std::move(prompt)) {
  // For a chat prompt the passed media lists are replaced by those gathered from its messages;
  // other prompts keep them.
  collectMedia();
}

UserInput::UserInput(std::vector<Chat::Message> chat, Processing processing, std::optional<std::vector<ToolSpec>> tools,
                     std::optional<platform::json::Value> additionalContext)
    : tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      processing(std::move(processing)),
      prompt_(Prompt::chat(std::move(chat))) {
  collectMedia();
}

void UserInput::setPrompt(Prompt prompt) {
  prompt_ = std::move(prompt);
  collectMedia();
}

// Media keep message order: all images of the first message, then those of the second, and so on,
// with each kind gathered in its own pass.
void UserInput::collectMedia() {
  const std::vector<Chat::Message>* chat = prompt_.asChat();
  if (!chat) return;
  images.clear();
  videos.clear();
  audios.clear();
  for (const Chat::Message& m : *chat) images.insert(images.end(), m.images.begin(), m.images.end());
  for (const Chat::Message& m : *chat) videos.insert(videos.end(), m.videos.begin(), m.videos.end());
  for (const Chat::Message& m : *chat) audios.insert(audios.end(), m.audios.begin(), m.audios.end());
}

UserInput UserInput::removingSpecialTokenLabels(const Tokenizer& tokenizer) const {
  // Works on a copy, so this input is unchanged; a prompt that is not a chat comes back as it is.
  UserInput copy = *this;
  if (!prompt_.asChat()) return copy;
  copy.updatePrompt([&](Prompt& prompt) {
    for (Chat::Message& message : *prompt.asChat()) {
      for (Image& image : message.images) {
        if (!image.label) continue;
        const std::optional<std::vector<std::string>> names = specialTokenNamesInImageLabel(tokenizer, *image.label);
        // No names means the label stays. A present but empty list still drops the label, and the
        // log then says "a special token".
        if (!names) continue;
        image.label.reset();
        std::string found;
        for (const std::string& name : *names) {
          if (!found.empty()) found += ", ";
          found += name;
        }
        if (names->empty()) found = "a special token";
        contentLog().error("Leaving an image name out of the prompt, because this model's tokenizer reads it as " +
                           found);
      }
    }
  });
  return copy;
}

std::optional<int> UserInputVideoProcessing::targetFrames() const {
  if (sampling) {
    if (const auto* method = std::get_if<TargetFrames>(&*sampling)) return method->count;
  }
  return std::nullopt;
}

// A count replaces any frames-per-second method; clearing resets sampling only when it currently
// holds TargetFrames, so clearing the count never removes a rate setting.
void UserInputVideoProcessing::setTargetFrames(std::optional<int> count) {
  if (count) sampling = TargetFrames{*count};
  else if (targetFrames()) sampling.reset();
}

std::optional<double> UserInputVideoProcessing::targetFramesPerSecond() const {
  if (sampling) {
    if (const auto* method = std::get_if<FramesPerSecond>(&*sampling)) return method->rate;
  }
  return std::nullopt;
}

// The same rule holds here the other way round: clearing the rate leaves a TargetFrames setting in
// place.
void UserInputVideoProcessing::setTargetFramesPerSecond(std::optional<double> rate) {
  if (rate) sampling = FramesPerSecond{*rate};
  else if (targetFramesPerSecond()) sampling.reset();
}

UserInputError UserInputError::unableToLoad(const std::filesystem::path& url) {
  return UserInputError(Case::unableToLoad, "Unable to load image from URL: " + url.string() + ".");
}

UserInputError UserInputError::arrayError(std::string message) {
  return UserInputError(Case::arrayError, "Error processing image array: " + message + ".");
}

UserInputError UserInputError::noAudioData(const std::filesystem::path& url) {
  return UserInputError(Case::noAudioData, "No audio data in file: " + url.string());
}

UserInputError UserInputError::notImplemented() {
  return UserInputError(Case::notImplemented, "This functionality is not implemented.");
}

}  // namespace orvane
