/*
 * Tests for UserInput and its processors. They check how a chat prompt gathers images, videos and
 * audio from its messages, and how prompt changes refresh those lists. They also check how media
 * values convert to images, assets and sample arrays, and how processors rewrite input before
 * passing it on. MarkerTokenizer is a byte-per-token tokenizer with two special ids, so label
 * screening can be checked without a real model. RecordingProcessor keeps the last input handed to
 * it, so tests can inspect what a wrapping processor produced.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"
#include "Libraries/OrvaneCommon/UserInput/UserInputProcessor.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

using namespace orvane;
namespace json = platform::json;
using Message = Chat::Message;

namespace {


// Collects each image's label in order, for comparing media lists.
std::vector<std::optional<std::string>> labels(const std::vector<UserInputImage>& images) {
  std::vector<std::optional<std::string>> out;
  for (const UserInputImage& image : images) out.push_back(image.label);
  return out;
}

// A one-element float image told apart from others only by its label.
UserInputImage image(std::optional<std::string> label = std::nullopt) {
  return UserInputImage::array(mx::array({0.0f}), std::move(label));
}

// Bytes are ids; "<|image|>" is the special id 1000 and "@" the special id
// 1001, which has no token text. Decoding with skipping drops both.
class MarkerTokenizer : public Tokenizer {
 public:
  // The marker is matched before single bytes, so its 9 bytes become id 1000. Every other byte is
  // its own id, except @, which becomes 1001.
  std::vector<std::int64_t> encode(std::string_view text, bool) const override {
    std::vector<std::int64_t> ids;
    for (std::size_t k = 0; k < text.size();) {
      if (text.substr(k).starts_with("<|image|>")) {
        ids.push_back(1000);
        k += 9;
      } else {
        ids.push_back(text[k] == '@' ? 1001 : static_cast<unsigned char>(text[k]));
        ++k;
      }
    }
    return ids;
  }
  // Ids from 1000 up count as special. Without skipping, 1000 prints as the marker and 1001 as @.
  std::string decode(std::span<const std::int64_t> ids, bool skipSpecialTokens) const override {
    std::string out;
    for (std::int64_t id : ids) {
      if (id >= 1000) {
        if (!skipSpecialTokens) out += id == 1000 ? "<|image|>" : "@";
      } else {
        out += static_cast<char>(id);
      }
    }
    return out;
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
  // Returning nothing for 1001 lets tests see how a special id without token text is reported.
  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    if (id == 1001) return std::nullopt;
    if (id == 1000) return "<|image|>";
    return std::string(1, static_cast<char>(id));
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  // Always throws missingChatTemplate.
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>&, const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

// Records the input it is handed.
class RecordingProcessor : public UserInputProcessor {
 public:
  mutable std::optional<UserInput> seen;
  // Stores a copy of the input in the mutable member and returns a fixed one-token LMInput, so a
  // test can read what an outer processor passed on.
  LMInput prepare(const UserInput& input) const override {
    seen = input;
    return LMInput(mx::array({7}));
  }
};

}  // namespace

TEST(UserInput, ChatInitializersCollectMediaFromTheMessages) {
  const UserInput empty(std::vector<Message>{});
  // An empty chat is still a chat prompt, with no media.
  ASSERT_NE(empty.prompt().asChat(), nullptr);
  EXPECT_TRUE(empty.images.empty() && empty.videos.empty() && empty.audios.empty());

  const std::vector<Message> chat = {
      Message::user("a", {image("1")}, {UserInputVideo::url("/v1")}),
      Message::assistant("b"),
      Message::user("c", {image("2"), image("3")}, {}, {UserInputAudio::url("/a1")}),
  };
  // For a chat prompt the media lists come from the messages in order (1, then 2 and 3), and the
  // explicitly given image list is ignored. Building straight from the messages gives the same
  // result.
  const UserInput input(UserInput::Prompt::chat(chat), {image("ignored")}, {}, {});
  EXPECT_EQ(labels(input.images), (std::vector<std::optional<std::string>>{"1", "2", "3"}));
  EXPECT_EQ(input.videos.size(), 1u);
  EXPECT_EQ(input.audios.size(), 1u);
  const UserInput direct(chat);
  EXPECT_EQ(labels(direct.images), labels(input.images));

  // Other prompt kinds keep the given lists.
  const UserInput ready(UserInput::Prompt::text("t"), {image("given")}, {}, {});
  EXPECT_EQ(labels(ready.images), (std::vector<std::optional<std::string>>{"given"}));
}

TEST(UserInput, PromptAssignmentRecollectsMediaOnlyForAChat) {
  // A plain string with images becomes a one-message user chat that holds those images.
  UserInput input("hello", {image("top")});
  const std::vector<Message>* chat = input.prompt().asChat();
  ASSERT_NE(chat, nullptr);
  ASSERT_EQ(chat->size(), 1u);
  EXPECT_EQ((*chat)[0].role, Message::Role::user);
  EXPECT_EQ(labels((*chat)[0].images), labels(input.images));

  input.setPrompt(UserInput::Prompt::chat({Message::user("x", {image("new")})}));
  EXPECT_EQ(labels(input.images), (std::vector<std::optional<std::string>>{"new"}));
  // Switching to a text prompt leaves the images from the previous chat in place.
  input.setPrompt(UserInput::Prompt::text("plain"));
  EXPECT_EQ(labels(input.images), (std::vector<std::optional<std::string>>{"new"}));

  input.setPrompt(UserInput::Prompt::chat({Message::user("x", {image("a")})}));
  // updatePrompt edits the prompt in place and then recollects media, so b follows a.
  input.updatePrompt([](UserInput::Prompt& prompt) { prompt.asChat()->front().images.push_back(image("b")); });
  EXPECT_EQ(labels(input.images), (std::vector<std::optional<std::string>>{"a", "b"}));
  // When the update throws, the exception propagates and the image list keeps its two entries.
  EXPECT_THROW(input.updatePrompt([](UserInput::Prompt& prompt) {
    prompt.asChat()->front().images.clear();
    throw std::runtime_error("abandoned");
  }),
               std::runtime_error);
  EXPECT_EQ(input.images.size(), 2u);
}

// A chat description joins message contents with newlines, raw messages are written as compact
// JSON one per line, and an empty chat gives an empty string.
TEST(UserInput, PromptDescriptions) {
  EXPECT_EQ(UserInput::Prompt::text("plain").description(), "plain");
  EXPECT_EQ(UserInput::Prompt::chat({Message::system("a"), Message::user("b")}).description(), "a\nb");
  EXPECT_EQ(UserInput::Prompt::chat({}).description(), "");
  EXPECT_EQ(UserInput::Prompt::messages({json::parse(R"({"role":"user"})"), json::parse("{}")}).description(),
            "{\"role\":\"user\"}\n{}");
}

TEST(UserInput, VideoSamplingViews) {
  // The two sampling modes are distinct values even with the same number.
  EXPECT_EQ(UserInputVideoProcessing::targetFrames(8),
            UserInputVideoProcessing(UserInputVideoProcessing::TargetFrames{8}));
  EXPECT_NE(UserInputVideoProcessing::targetFrames(8), UserInputVideoProcessing::targetFramesPerSecond(8));

  // setTargetFrames(nullopt) clears only a frame target. With a per-second target set it changes
  // nothing, but after switching to frames it leaves no sampling at all.
  UserInputVideoProcessing fps = UserInputVideoProcessing::targetFramesPerSecond(2);
  fps.setTargetFrames(std::nullopt);
  EXPECT_EQ(fps.targetFramesPerSecond(), 2.0);
  EXPECT_FALSE(fps.targetFrames());
  fps.setTargetFrames(4);
  EXPECT_EQ(fps.targetFrames(), 4);
  EXPECT_FALSE(fps.targetFramesPerSecond());
  fps.setTargetFrames(std::nullopt);
  EXPECT_FALSE(fps.sampling);

  const UserInputProcessing defaults;
  // Default processing asks for 48 kHz mono audio.
  EXPECT_EQ(defaults.audio.sampleRate, 48000);
  EXPECT_EQ(defaults.audio.channels, 1);
  EXPECT_EQ(asAudioFormatID(defaults.audio.audioFormat), 0x6c70636du);
}

TEST(UserInput, ErrorTexts) {
  // The unable-to-load and array messages end with a period; the no-audio message does not.
  EXPECT_STREQ(UserInputError::unableToLoad("/x/cat.png").what(), "Unable to load image from URL: /x/cat.png.");
  EXPECT_STREQ(UserInputError::arrayError("bad").what(), "Error processing image array: bad.");
  EXPECT_STREQ(UserInputError::noAudioData("/x/v.mp4").what(), "No audio data in file: /x/v.mp4");
  EXPECT_STREQ(UserInputError::notImplemented().what(), "This functionality is not implemented.");
}

TEST(UserInputMedia, LabelsAndPromptText) {
  // labelMarkerCharacter reports the first marker byte in the label, even after a multi-byte
  // character, and nothing for a plain or missing label.
  EXPECT_FALSE(image("cat").labelMarkerCharacter());
  EXPECT_EQ(image("a<b").labelMarkerCharacter(), '<');
  EXPECT_EQ(image("[x]").labelMarkerCharacter(), '[');
  EXPECT_EQ(image("é|>").labelMarkerCharacter(), '|');
  // A combining mark does not hide the marker byte from the tokenizer.
  EXPECT_EQ(image("<\u0301x").labelMarkerCharacter(), '<');
  EXPECT_FALSE(image().labelMarkerCharacter());
  // promptText wraps the label in square brackets, even when the label is empty.
  EXPECT_EQ(UserInputImage::promptText("cat"), "[cat]");
  EXPECT_EQ(UserInputImage::promptText(""), "[]");
}

TEST(UserInputMedia, ImageArraysBecomeRGBA) {
  // [3, 2, 2] channels-first floats in 0..1: scaled, moved channels-last, opaque alpha added.
  std::vector<float> planes(12);
  // Planes [3, 2, 2] hold k/11. Pixel p, channel c comes from planes[c*4 + p], scaled by 255 and
  // rounded; for example, pixel 1 red is round(255/11) = 23.
  for (int k = 0; k < 12; ++k) planes[k] = static_cast<float>(k) / 11.0f;
  const CIImage small = UserInputImage::array(mx::array(planes, {3, 2, 2})).asCIImage();
  ASSERT_EQ(small.width, 2);
  ASSERT_EQ(small.height, 2);
  ASSERT_EQ(small.rgba->size(), 16u);
  for (int p = 0; p < 4; ++p) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ((*small.rgba)[p * 4 + c], static_cast<int>(std::lround(planes[c * 4 + p] * 255.0f))) << p << c;
    }
    EXPECT_EQ((*small.rgba)[p * 4 + 3], 255);
  }
  // [4, 5, 3] is taken as channels-first: [5, 3, 4], no alpha added; bytes pass unchanged.
  std::vector<std::uint8_t> bytes(60);
  // With a leading dimension of 4, the array is read as four planes of 5 by 3. Pixel 0, channel 1
  // is bytes[15], the start of the second plane. The alpha of row 1, column 2 is bytes[45 + 5].
  for (int k = 0; k < 60; ++k) bytes[k] = static_cast<std::uint8_t>(k * 4);
  const CIImage wide = UserInputImage::array(mx::array(bytes, {4, 5, 3})).asCIImage();
  EXPECT_EQ(wide.height, 5);
  EXPECT_EQ(wide.width, 3);
  EXPECT_EQ((*wide.rgba)[0 * 4 + 1], bytes[1 * 15 + 0]);
  EXPECT_EQ((*wide.rgba)[(1 * 3 + 2) * 4 + 3], bytes[3 * 15 + 1 * 3 + 2]);
}

TEST(UserInputMedia, BadImagesAndMissingFilesAreRefused) {
  struct Case {
    UserInputImage image;
    UserInputError::Case kind;
    const char* text;
  };
  // Each refused array reports its rank or shape in the message.
  const std::vector<Case> cases = {
      {UserInputImage::array(mx::zeros({2, 2}, mx::float32)), UserInputError::Case::arrayError,
       "Error processing image array: array must have 3 dimensions: 2."},
      {UserInputImage::array(mx::zeros({2, 2, 5}, mx::float32)), UserInputError::Case::arrayError,
       "Error processing image array: channel dimension must be last and 3/4: [2, 2, 5]."},
      {UserInputImage::array(mx::zeros({0, 2, 3}, mx::float32)), UserInputError::Case::arrayError,
       "Error processing image array: array must not be empty: [0, 2, 3]."},
      {UserInputImage::url("/nonexistent/cat.png"), UserInputError::Case::unableToLoad,
       "Unable to load image from URL: /nonexistent/cat.png."},
  };
  for (const Case& c : cases) {
    try {
      c.image.asCIImage();
      ADD_FAILURE() << c.text;
    } catch (const UserInputError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // A frames video with no frames cannot become an asset; a URL video passes its path through.
  EXPECT_THROW(UserInputVideo::frames({}).asAVAsset(), std::logic_error);
  EXPECT_EQ(UserInputVideo::url("/v.mp4").asAVAsset().url, "/v.mp4");
  const mx::array samples = mx::array({0.25f, -0.5f});
  UserInputAudioProcessing stereo;
  stereo.channels = 2;
  // An array audio input comes back with the same data pointer, not converted to the requested two
  // channels.
  EXPECT_EQ(UserInputAudio::array(samples).asArray(stereo).data<float>(), samples.data<float>());
  EXPECT_THROW(UserInputAudio::url("/nonexistent/a.wav").asArray({}), UserInputError);
}

TEST(UserInputProcessors, SpecialTokenNamesInLabels) {
  const MarkerTokenizer tokenizer;
  // Only names the tokenizer treats as special are reported, once each, in order of first
  // appearance. The textless id 1001 appears as "token 1001".
  EXPECT_FALSE(specialTokenNamesInImageLabel(tokenizer, "cat"));
  EXPECT_EQ(specialTokenNamesInImageLabel(tokenizer, "<|image|> and <|image|>"),
            (std::vector<std::string>{"<|image|>"}));
  EXPECT_EQ(specialTokenNamesInImageLabel(tokenizer, "@<|image|>@"),
            (std::vector<std::string>{"token 1001", "<|image|>"}));
  EXPECT_TRUE(specialTokenNamesInIDs(tokenizer, {}).empty());
}

TEST(UserInputProcessors, RemovingSpecialTokenLabels) {
  const MarkerTokenizer tokenizer;
  // The marker label becomes nullopt in both the chat message and the collected image list, and a
  // warning goes to stderr. The original input keeps its labels.
  const UserInput chat({Message::user("u", {image("cat"), image("<|image|>"), image()})});
  testing::internal::CaptureStderr();
  const UserInput cleaned = chat.removingSpecialTokenLabels(tokenizer);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::vector<std::optional<std::string>> expected = {"cat", std::nullopt, std::nullopt};
  EXPECT_EQ(labels(cleaned.prompt().asChat()->front().images), expected);
  EXPECT_EQ(labels(cleaned.images), expected);
  EXPECT_EQ(labels(chat.images), (std::vector<std::optional<std::string>>{"cat", "<|image|>", std::nullopt}));
  EXPECT_NE(log.find("Leaving an image name out of the prompt, because this model's tokenizer reads it as <|image|>"),
            std::string::npos)
      << log;

  // Not a chat: unchanged, whatever the images hold.
  const UserInput text(UserInput::Prompt::text("t"), {image("<|image|>")}, {}, {});
  EXPECT_EQ(labels(text.removingSpecialTokenLabels(tokenizer).images), labels(text.images));
}

TEST(UserInputProcessors, GeneratorProcessorHandsOnMessagesAndKeepsMedia) {
  auto inner = std::make_shared<RecordingProcessor>();
  auto tokenizer = std::make_shared<MarkerTokenizer>();
  // The input carries a system message, an image labelled with the marker, one tool and an extra
  // context object.
  UserInput input({Message::system("s"), Message::user("u", {image("<|image|>")})}, {},
                  std::vector<json::Value>{json::parse(R"({"type":"function"})")},
                  json::parse(R"({"enable_thinking":false})"));

  // NoSystemMessageGenerator drops the system message and hands the inner processor raw JSON
  // messages, keeping images, tools and context as given.
  const MessageGeneratorUserInputProcessor plain(inner, std::make_shared<NoSystemMessageGenerator>());
  plain.prepare(input);
  ASSERT_TRUE(inner->seen);
  ASSERT_NE(inner->seen->prompt().asMessages(), nullptr);
  EXPECT_EQ(json::write(json::Value::array(*inner->seen->prompt().asMessages())),
            R"([{"role":"user","content":"u"}])");
  EXPECT_EQ(labels(inner->seen->images), (std::vector<std::optional<std::string>>{"<|image|>"}));
  EXPECT_EQ(json::write(*inner->seen->additionalContext), R"({"enable_thinking":false})");
  EXPECT_EQ(inner->seen->tools->size(), 1u);

  // With a tokenizer, the processor also clears labels the tokenizer reads as special before
  // passing the input on. Its warning is captured to keep test output quiet.
  const MessageGeneratorUserInputProcessor screened(inner, std::make_shared<DefaultMessageGenerator>(), tokenizer);
  testing::internal::CaptureStderr();
  screened.prepare(input);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(labels(inner->seen->images), (std::vector<std::optional<std::string>>{std::nullopt}));

  inner->seen.reset();
  // A text prompt reaches the inner processor as a single user message.
  screened.prepare(UserInput(UserInput::Prompt::text("hi"), {}, {}, {}));
  EXPECT_EQ(json::write(json::Value::array(*inner->seen->prompt().asMessages())),
            R"([{"role":"user","content":"hi"}])");
}

TEST(UserInputProcessors, StandInRefusesEverything) {
  // StandInUserInputProcessor refuses even an empty text prompt, with kind notImplemented.
  const StandInUserInputProcessor processor;
  try {
    processor.prepare(UserInput(UserInput::Prompt::text(""), {}, {}, {}));
    FAIL();
  } catch (const UserInputError& e) {
    EXPECT_EQ(e.kind(), UserInputError::Case::notImplemented);
  }
}
