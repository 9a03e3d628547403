/*
 * Tests chat messages and the generators that turn them into JSON. Messages come from role
 * builders that attach media and tool data only when asked. A generator renders one message as a
 * dictionary, adding tool metadata, and renders a whole UserInput as a list. Content parts can be
 * laid out in several orders. Every expectation compares compact JSON text, so key order and
 * spacing are part of each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Chat/Chat.h"
#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

using namespace orvane;
namespace json = platform::json;
using Message = Chat::Message;
using Role = Chat::Message::Role;

namespace {

// The output has no spaces and keeps insertion order, so expected strings must match key for key.
std::string text(const json::Value& value) { return json::write(value); }

std::string text(const std::vector<json::Value>& values) { return text(json::Value::array(values)); }

// Builds a tool call from JSON text for its arguments. A nullopt id leaves the "id" key out of the
// rendered call, as the case at 608 shows.
ToolCall call(std::string name, const char* arguments, std::optional<std::string> id) {
  return ToolCall(ToolCall::Function(std::move(name), json::parse(arguments)), std::move(id));
}

// A one-element image array, enough to count as an image, with an optional label.
UserInputImage labelled(std::optional<std::string> label) {
  return UserInputImage::array(mx::array({1.0f}), std::move(label));
}

}  // namespace

// Raw values round-trip for all four roles. Parsing is exact: a different case, trailing space or
// unknown role gives nullopt.
TEST(ChatMessage, RolesMatchTheirRawValuesExactly) {
  for (Role role : {Role::user, Role::assistant, Role::system, Role::tool}) {
    EXPECT_EQ(Message::roleFromRawValue(Message::rawValue(role)), role);
  }
  EXPECT_EQ(Message::rawValue(Role::assistant), "assistant");
  for (const char* raw : {"User", "TOOL", "", "system ", "developer"}) {
    EXPECT_FALSE(Message::roleFromRawValue(raw)) << raw;
  }
}

// Tool data appears only when requested. Assistant with an explicit empty call list yields tool
// data whose calls() is non-null and empty and whose result() is null. toolResult without an id
// has no tool data. With an id, it has a result whose name is absent.
TEST(ChatMessage, BuildersSetRoleMediaAndToolData) {
  const Message system = Message::system("s", {labelled("a")});
  EXPECT_EQ(system.role, Role::system);
  EXPECT_EQ(system.images.size(), 1u);
  EXPECT_FALSE(system.tool);

  const Message user = Message::user("u", {}, {}, {UserInputAudio::array(mx::array({0.5f}))});
  EXPECT_EQ(user.role, Role::user);
  EXPECT_EQ(user.audios.size(), 1u);

  EXPECT_FALSE(Message::assistant("a").tool);
  const Message emptyCalls = Message::assistant("a", {}, {}, std::vector<ToolCall>{});
  ASSERT_TRUE(emptyCalls.tool);
  ASSERT_NE(emptyCalls.tool->calls(), nullptr);
  EXPECT_TRUE(emptyCalls.tool->calls()->empty());
  EXPECT_EQ(emptyCalls.tool->result(), nullptr);

  EXPECT_FALSE(Message::toolResult("r").tool);
  const Message idOnly = Message::toolResult("r", "call-1");
  EXPECT_EQ(idOnly.role, Role::tool);
  ASSERT_TRUE(idOnly.tool);
  EXPECT_EQ(idOnly.tool->calls(), nullptr);
  ASSERT_NE(idOnly.tool->result(), nullptr);
  EXPECT_EQ(idOnly.tool->result()->id, "call-1");
  EXPECT_FALSE(idOnly.tool->result()->name);
}

// Changing the copy's text and clearing its images leaves the original as it was, so a copy shares
// no mutable content.
TEST(ChatMessage, CopiesAreIndependent) {
  const Message original = Message::user("before", {labelled("a")});
  Message copy = original;
  copy.content = "after";
  copy.images.clear();
  EXPECT_EQ(original.content, "before");
  EXPECT_EQ(original.images.size(), 1u);
}

// Expected key order: role, content, then tool_call_id before name. Each call is rendered as
// type/function/id, and the id key is left out when absent. Images do not appear in a plain
// dictionary.
TEST(MessageGenerator, DictionariesCarryRoleContentAndToolMetadata) {
  const DefaultMessageGenerator generator;
  struct Case {
    const char* name;
    Message message;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"plain", Message::user("hi"), R"({"role":"user","content":"hi"})"},
      {"tool result with id only", Message::toolResult("42", "c1"),
       R"({"role":"tool","content":"42","tool_call_id":"c1"})"},
      {"tool result with both", Message::toolResult("42", "c1", "calc"),
       R"({"role":"tool","content":"42","tool_call_id":"c1","name":"calc"})"},
      {"empty calls", Message::assistant("", {}, {}, std::vector<ToolCall>{}),
       R"({"role":"assistant","content":"","tool_calls":[]})"},
      {"two calls, first with id",
       Message::assistant("x", {}, {}, std::vector<ToolCall>{call("f", R"({"a":1})", "id1"), call("g", "{}", {})}),
       R"({"role":"assistant","content":"x","tool_calls":[)"
       R"({"type":"function","function":{"name":"f","arguments":{"a":1}},"id":"id1"},)"
       R"({"type":"function","function":{"name":"g","arguments":{}}}]})"},
      {"media not represented", Message::user("look", {labelled("a")}), R"({"role":"user","content":"look"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(generator.generate(c.message)), c.expected) << c.name;
}

// addToolMetadata replaces an existing "name" value where it stands, so the key keeps its place
// after "role" and is not added twice.
TEST(MessageGenerator, ToolMetadataOverwritesAPresentKey) {
  MessageGenerator::MessageMembers members = {{"role", json::Value("tool")}, {"name", json::Value("old")}};
  MessageGenerator::addToolMetadata(members, Message::toolResult("", std::nullopt, "new"));
  EXPECT_EQ(text(json::Value::object(members)), R"({"role":"tool","name":"new"})");
}

// A text prompt becomes a single user message. Dictionaries given with fromMessages pass through
// unchanged, unknown keys included. A chat maps message by message.
TEST(MessageGenerator, PromptKinds) {
  const DefaultMessageGenerator generator;
  EXPECT_EQ(text(generator.generate(UserInput(UserInput::Prompt::text("hello"), {}, {}, {}))),
            R"([{"role":"user","content":"hello"}])");
  const std::vector<json::Value> ready = {json::parse(R"({"role":"system","content":"s","extra":[1]})")};
  EXPECT_EQ(text(generator.generate(UserInput::fromMessages(ready))), text(ready));
  const UserInput chat({Message::system("s"), Message::user("u")});
  EXPECT_EQ(text(generator.generate(chat)),
            R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])");
}

// System turns are removed from a chat wherever they appear, and the other turns keep their order.
TEST(MessageGenerator, NoSystemGeneratorDropsSystemTurnsOfAChatOnly) {
  const NoSystemMessageGenerator generator;
  const UserInput chat({Message::system("secret rules"), Message::user("u"), Message::system("more"),
                        Message::assistant("a")});
  const std::string rendered = text(generator.generate(chat));
  EXPECT_EQ(rendered, R"([{"role":"user","content":"u"},{"role":"assistant","content":"a"}])");
  // Ready dictionaries pass unchanged, system entries included.
  const std::vector<json::Value> ready = {json::parse(R"({"role":"system","content":"s"})")};
  EXPECT_EQ(text(generator.generate(UserInput::fromMessages(ready))), text(ready));
}

// A generator replacing one step keeps the defaults of the others, which call it.
TEST(MessageGenerator, DefaultsCallTheGeneratorsOwnSteps) {
  // Overrides only the per-message step. The using-declaration keeps the base UserInput overload
  // visible; without it, the override would hide it. The output shows that the default UserInput
  // path calls this override.
  struct Shouting : MessageGenerator {
    using MessageGenerator::generate;
    MessageDictionary generate(const Chat::Message& message) const override {
      return json::Value::object({{"role", json::Value("user")}, {"content", json::Value(message.content + "!")}});
    }
  };
  EXPECT_EQ(text(Shouting().generate(UserInput("hey"))), R"([{"role":"user","content":"hey!"}])");
}

// A labelled image is preceded by a text part "[label]"; an unlabelled one gets only the image
// part. imagesThenText leaves the video out entirely. textThenImages moves the body to the front.
// An empty message still yields one text part.
TEST(MessageGenerator, ContentPartsFollowTheLayout) {
  const Message message = Message::user("text", {labelled("a"), labelled(std::nullopt)},
                                        {UserInputVideo::url("/v.mp4")});
  const char* image = R"({"type":"image"})";
  const std::string label = R"({"type":"text","text":"[a]"})";
  const std::string body = R"({"type":"text","text":"text"})";
  EXPECT_EQ(text(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenVideosThenText)),
            "[" + label + "," + image + "," + image + R"(,{"type":"video"},)" + body + "]");
  EXPECT_EQ(text(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenText)),
            "[" + label + "," + image + "," + image + "," + body + "]");
  EXPECT_EQ(text(MessageGenerator::contentParts(message, MessageContentLayout::textThenImages)),
            "[" + body + "," + label + "," + image + "," + image + "]");
  EXPECT_EQ(text(MessageGenerator::contentParts(Message::user(""), MessageContentLayout::textThenImages)),
            R"([{"type":"text","text":""}])");
}

// The label "a|b" holds the placeholder character, so only its image part is kept and a warning
// goes to stderr. The empty label is not left out and renders as "[]" before its image.
TEST(MessageGenerator, LabelsWithPlaceholderCharactersAreLeftOut) {
  testing::internal::CaptureStderr();
  const auto parts = MessageGenerator::contentParts(Message::user("t", {labelled("a|b"), labelled("")}),
                                                    MessageContentLayout::imagesThenText);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text(parts), R"([{"type":"image"},{"type":"text","text":"[]"},{"type":"image"},{"type":"text","text":"t"}])");
  EXPECT_NE(log.find("Leaving an image name out of the prompt: it holds `|`, which vision models build their image "
                     "placeholders from"),
            std::string::npos)
      << log;
}
