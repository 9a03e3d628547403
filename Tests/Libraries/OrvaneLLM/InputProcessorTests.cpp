/*
 * Tests how LLMUserInputProcessor turns a UserInput into token ids. Messages pass through the
 * model's message generator, then the tokenizer's chat template, with tools and context forwarded
 * unchanged. A recording tokenizer with one id per byte shows what the template receives. It also
 * drives the fallback, which prints a notice and joins message texts with blank lines when the
 * template is missing. Other template errors must propagate with no output. Real tokenizers loaded
 * from a test-data folder render conversations that are decoded back to exact text; when their
 * files are absent the tests skip locally and fail under CI.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"
#include "Libraries/OrvaneLLM/LLMUserInputProcessor.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"
#include "Sources/Tokenizers/AutoTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"
#include "Sources/Tokenizers/TokenizerError.h"

using namespace orvane;
namespace json = platform::json;
using Message = Chat::Message;

namespace {

// Bytes are ids, with a leading 1 when special tokens are added. The chat
// template records what it is given and answers, fails as a tokenizer without
// a template, or fails as a broken template.
class RecordingTokenizer : public Tokenizer {
 public:
  // renders returns the fixed ids {5, 6, 7}; missing throws the runtime's missing-template error;
  // broken throws a plain runtime_error.
  enum class Template { renders, missing, broken };
  Template mode = Template::renders;
  // Mutable so the const applyChatTemplate can record the latest call's arguments; each call
  // overwrites the previous ones.
  mutable std::vector<json::Value> messages;
  mutable std::optional<std::vector<ToolSpec>> tools;
  mutable std::optional<Context> context;
  mutable int templateCalls = 0;

  // One id per byte, so "Hi" with special tokens encodes to {1, 72, 105}.
  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override {
    std::vector<std::int64_t> ids;
    if (addSpecialTokens) ids.push_back(1);
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  // The skip flag is ignored; id 1 is always written back as "<s>".
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string out;
    for (std::int64_t id : ids) out += id == 1 ? std::string("<s>") : std::string(1, static_cast<char>(id));
    return out;
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return "<s>"; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& m, const std::optional<std::vector<ToolSpec>>& t,
                                              const std::optional<Context>& c) const override {
    // Arguments are recorded before the mode check, so they can be inspected even when the
    // template throws.
    ++templateCalls;
    messages = m;
    tools = t;
    context = c;
    if (mode == Template::missing) throw TokenizerError::missingChatTemplate();
    if (mode == Template::broken) throw std::runtime_error("the template broke");
    return {5, 6, 7};
  }
};

// The runtime's tokenizer interface over a tokenizer read from a folder.
class FolderTokenizer : public Tokenizer {
 public:
  explicit FolderTokenizer(std::shared_ptr<tokenizers::Tokenizer> inner) : inner_(std::move(inner)) {}
  std::vector<std::int64_t> encode(std::string_view text, bool add) const override { return inner_->encode(text, add); }
  std::string decode(std::span<const std::int64_t> ids, bool skip) const override { return inner_->decode(ids, skip); }
  std::optional<std::int64_t> convertTokenToId(std::string_view t) const override { return inner_->convertTokenToId(t); }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override { return inner_->convertIdToToken(id); }
  std::optional<std::string> bosToken() const override { return inner_->bosToken(); }
  std::optional<std::string> eosToken() const override { return inner_->eosToken(); }
  std::optional<std::string> unknownToken() const override { return inner_->unknownToken(); }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages,
                                              const std::optional<std::vector<ToolSpec>>& tools,
                                              const std::optional<Context>& context) const override {
    // The runtime's Context is copied member by member into the library's list of key/value pairs.
    // An absent context stays nullopt rather than becoming an empty list.
    std::optional<tokenizers::ChatContext> values;
    if (context) {
      values.emplace();
      context->forEachMember([&](std::string_view key, const json::Value& v) { values->emplace_back(key, v); });
    }
    try {
      return inner_->applyChatTemplate(messages, tools, values);
    } catch (const tokenizers::TokenizerError& e) {
      // Only the library's missing-template error is translated into the runtime's, which the
      // processor's plain-text fallback reacts to; every other error is rethrown as it is.
      if (e.kind() == tokenizers::TokenizerError::Kind::missingChatTemplate) throw TokenizerError::missingChatTemplate();
      throw;
    }
  }

 private:
  std::shared_ptr<tokenizers::Tokenizer> inner_;
};

// An environment variable overrides the folder. Otherwise the cache path under HOME is used, with
// /root when HOME is unset.
std::filesystem::path dataRoot() {
  if (const char* env = std::getenv("BURNIX_TEST_DATA")) return env;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") / ".cache/burnix/test-data";
}

// Only the exact value "true" counts as CI.
bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Loaded once per folder name; null when the files are absent.
std::shared_ptr<const Tokenizer> realTokenizer(const std::string& name) {
  // Null results are cached too, so a missing folder is probed only once per name per process.
  static std::map<std::string, std::shared_ptr<const Tokenizer>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  const std::filesystem::path folder = dataRoot() / "tokenizers" / name;
  std::shared_ptr<const Tokenizer> tokenizer;
  // The presence of tokenizer.json alone decides whether the folder is loaded.
  if (std::filesystem::exists(folder / "tokenizer.json")) {
    tokenizer = std::make_shared<FolderTokenizer>(tokenizers::AutoTokenizer::from(folder));
  }
  return cache[name] = tokenizer;
}

// Under CI a missing tokenizer fails the test; elsewhere the test is skipped. FAIL and GTEST_SKIP
// both return from the enclosing test, so inside a loop the macro ends every remaining case as
// well.
#define REQUIRE_TOKENIZER(var, name)                                                                  \
  const std::shared_ptr<const Tokenizer> var = realTokenizer(name);                                   \
  if (!var) {                                                                                         \
    if (inCI()) FAIL() << "tokenizer files missing under " << dataRoot() / "tokenizers" / (name);     \
    GTEST_SKIP() << "tokenizer files missing under " << dataRoot() / "tokenizers" / (name)            \
                 << " (run scripts/fetch-test-data)";                                                 \
  }

// A null generator becomes DefaultMessageGenerator; the model configuration carries a fixed id.
LLMUserInputProcessor processor(std::shared_ptr<const Tokenizer> tokenizer,
                                std::shared_ptr<const MessageGenerator> generator = nullptr) {
  if (!generator) generator = std::make_shared<DefaultMessageGenerator>();
  return LLMUserInputProcessor(std::move(tokenizer), ModelConfiguration("test/model"), std::move(generator));
}

// Reads the tokens as int32, the dtype the first test checks, and widens them to int64 so they
// compare with encode's output.
std::vector<std::int64_t> ids(const LMInput& input) {
  const mx::array& tokens = input.text.tokens;
  const std::int32_t* p = tokens.data<std::int32_t>();
  return {p, p + tokens.size()};
}

// Context that turns thinking off, passed as the input's last argument.
json::Value noThinking() { return json::parse(R"({"enable_thinking":false})"); }

// The exact stdout the processor prints when it falls back to plain text.
const char* kNotice =
    "No chat template was included or provided, so converting messages to simple text format. This is not optimal "
    "for model performance, so applications should provide a chat template if none is included with the model.\n";

}  // namespace

// The first prepare passes a context and no tools; the second passes tools and no context. The
// recorder shows that each call forwards only what it was given, with nothing carried over.
TEST(InputProcessor, TemplateGetsMessagesToolsAndContextAsGiven) {
  auto tokenizer = std::make_shared<RecordingTokenizer>();
  const LLMUserInputProcessor p = processor(tokenizer);
  const LMInput input = p.prepare(UserInput({Message::system("s"), Message::user("u")}, {}, std::nullopt, noThinking()));
  // The default generator keeps the system message, and each message serialises with only role and
  // content.
  EXPECT_EQ(json::write(json::Value::array(tokenizer->messages)),
            R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])");
  EXPECT_FALSE(tokenizer->tools);
  ASSERT_TRUE(tokenizer->context);
  const json::Value flag = (*tokenizer->context)["enable_thinking"];
  ASSERT_TRUE(flag.isBool());
  EXPECT_FALSE(flag.boolValue());

  // The answer: the ids as one-dimensional int32, no mask, no media.
  EXPECT_EQ(input.text.tokens.dtype(), mx::int32);
  EXPECT_EQ(input.text.tokens.ndim(), 1);
  // The ids come straight from the template, with no special token added on top.
  EXPECT_EQ(ids(input), (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_FALSE(input.text.mask);
  EXPECT_FALSE(input.image || input.video || input.audio);

  const json::Value spec = json::parse(R"({"type":"function","function":{"name":"f","parameters":{}}})");
  p.prepare(UserInput({Message::user("u")}, {}, std::vector<json::Value>{spec}));
  ASSERT_TRUE(tokenizer->tools);
  ASSERT_EQ(tokenizer->tools->size(), 1u);
  EXPECT_EQ((*tokenizer->tools)[0], spec);
  // Absent because the second input gave no context, not kept from the first call.
  EXPECT_FALSE(tokenizer->context);
}

TEST(InputProcessor, TheModelsGeneratorMakesTheMessages) {
  auto tokenizer = std::make_shared<RecordingTokenizer>();
  // The no-system generator drops the system message before the template sees it.
  processor(tokenizer, std::make_shared<NoSystemMessageGenerator>())
      .prepare(UserInput({Message::system("rules"), Message::user("u")}));
  EXPECT_EQ(json::write(json::Value::array(tokenizer->messages)), R"([{"role":"user","content":"u"}])");
}

TEST(InputProcessor, WithoutATemplateTheTextsAreJoinedByBlankLines) {
  auto tokenizer = std::make_shared<RecordingTokenizer>();
  tokenizer->mode = RecordingTokenizer::Template::missing;
  const LLMUserInputProcessor p = processor(tokenizer);
  struct Case {
    const char* name;
    UserInput input;
    std::string text;
  };
  // Texts are joined with "\n\n": a, an empty text and b give "a" + "\n\n" + "" + "\n\n" + "b".
  // Messages whose content is a part list, or missing, yield the empty string here. A tool
  // result's text is joined, while tools and context leave no trace.
  const std::vector<Case> cases = {
      {"system and user", UserInput({Message::system("Be brief."), Message::user("Hi")}), "Be brief.\n\nHi"},
      {"empty content in the middle", UserInput({Message::user("a"), Message::assistant(""), Message::user("b")}),
       "a\n\n\n\nb"},
      {"no text contents",
       UserInput::fromMessages({json::parse(R"({"role":"user","content":[{"type":"text","text":"x"}]})"),
                                json::parse(R"({"role":"user"})")}),
       ""},
      {"tool data not represented",
       UserInput({Message::user("q"), Message::toolResult("42", "c1", "calc")}, {},
                 std::vector<json::Value>{json::parse("{}")}, noThinking()),
       "q\n\n42"},
  };
  for (const Case& c : cases) {
    // Output is captured per case, so each prepare must print the notice exactly once.
    testing::internal::CaptureStdout();
    const LMInput input = p.prepare(c.input);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kNotice) << c.name;
    // The fallback encodes with special tokens added, so each expected list starts with id 1.
    EXPECT_EQ(ids(input), tokenizer->encode(c.text, true)) << c.name;
  }
}

TEST(InputProcessor, OtherTemplateFailuresPassThroughSilently) {
  auto tokenizer = std::make_shared<RecordingTokenizer>();
  tokenizer->mode = RecordingTokenizer::Template::broken;
  testing::internal::CaptureStdout();
  // A template failure other than a missing template is rethrown, and the fallback notice is not
  // printed.
  EXPECT_THROW(processor(tokenizer).prepare(UserInput("hi")), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Conversations rendered by real chat templates, decoded back to text.
TEST(InputProcessor, RealTemplatesRenderTheConversation) {
  // Text the tools-aware template renders before and after each tool spec; the tool case expects
  // the spec re-serialised with spaces after separators.
  const std::string toolsIntro =
      "<|im_start|>system\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are "
      "provided with function signatures within <tools></tools> XML tags:\n<tools>\n";
  const std::string toolsOutro =
      "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
      "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
      "<args-json-object>}\n</tool_call><|im_end|>\n";
  const json::Value timeTool = json::parse(R"({"type":"function","function":{"name":"get_time","parameters":{}}})");
  const std::vector<Message> systemAndUser = {Message::system("You are terse."), Message::user("Hi there")};
  // Call id c1 ties the assistant's tool call to the tool result that follows.
  const ToolCall add(ToolCall::Function("add", json::parse(R"({"a":2,"b":2})")), "c1");

  struct Case {
    const char* name;
    const char* tokenizer;
    UserInput input;
    std::string expected;
    std::shared_ptr<const MessageGenerator> generator = nullptr;
  };
  // Decoded with special tokens kept, so markers appear verbatim. In the first case the
  // thinking-off context shows up as an empty think block that is missing from the second.
  const std::vector<Case> cases = {
      {"qwen3 system and user, thinking off", "qwen3", UserInput(systemAndUser, {}, std::nullopt, noThinking()),
       "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHi there<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"qwen3 without context", "qwen3", UserInput(systemAndUser),
       "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n"},
      {"qwen3 plain text prompt", "qwen3", UserInput(UserInput::Prompt::text("Hello"), {}, {}, {}),
       "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"},
      {"qwen3 with a tool", "qwen3",
       UserInput({Message::user("What time is it?")}, {}, std::vector<json::Value>{timeTool}),
       toolsIntro + R"({"type": "function", "function": {"name": "get_time", "parameters": {}}})" + toolsOutro +
           "<|im_start|>user\nWhat time is it?<|im_end|>\n<|im_start|>assistant\n"},
      {"qwen3 tool call and result", "qwen3",
       UserInput({Message::user("What is 2+2?"), Message::assistant("", {}, {}, std::vector<ToolCall>{add}),
                  Message::toolResult("4", "c1", "add")}),
       "<|im_start|>user\nWhat is 2+2?<|im_end|>\n<|im_start|>assistant\n<tool_call>\n{\"name\": \"add\", "
       "\"arguments\": {\"a\": 2, \"b\": 2}}\n</tool_call><|im_end|>\n<|im_start|>user\n<tool_response>\n4\n"
       "</tool_response><|im_end|>\n<|im_start|>assistant\n"},
      {"llama 3.1 system and user", "llama3_1", UserInput(systemAndUser, {}, std::nullopt, noThinking()),
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nYou are terse.<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nHi there<|eot_id|><|start_header_id|>assistant<|end_header_id|>"
       "\n\n"},
      {"gemma 3 folds the system turn into the user's", "gemma3", UserInput(systemAndUser),
       "<bos><start_of_turn>user\nYou are terse.\n\nHi there<end_of_turn>\n<start_of_turn>model\n"},
      {"gemma 3 with the no-system generator", "gemma3", UserInput(systemAndUser),
       "<bos><start_of_turn>user\nHi there<end_of_turn>\n<start_of_turn>model\n",
       std::make_shared<NoSystemMessageGenerator>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_TOKENIZER(tokenizer, c.tokenizer);
    testing::internal::CaptureStdout();
    const LMInput input = processor(tokenizer, c.generator).prepare(c.input);
    // A template that renders prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tokenizer->decode(ids(input), false), c.expected);
  }
}

TEST(InputProcessor, RealTemplateErrorsAndMissingTemplates) {
  {
    // Scoped so this tokenizer and its captured output end before the second part; a missing
    // tokenizer here still ends the whole test.
    REQUIRE_TOKENIZER(gemma, "gemma3");
    testing::internal::CaptureStdout();
    // Gemma's template refuses two user turns in a row.
    EXPECT_ANY_THROW(processor(gemma).prepare(UserInput({Message::user("a"), Message::user("b")})));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  // This tokenizer takes the fallback path, as the notice check below requires.
  REQUIRE_TOKENIZER(llama2, "llama2");
  testing::internal::CaptureStdout();
  const LMInput input =
      processor(llama2).prepare(UserInput({Message::system("You are terse."), Message::user("Hi there")}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kNotice);
  // The fallback joins system and user text with a blank line and encodes it with special tokens.
  // The first id must therefore equal the id of "<s>".
  EXPECT_EQ(ids(input), llama2->encode("You are terse.\n\nHi there", true));
  EXPECT_EQ(ids(input).front(), *llama2->convertTokenToId("<s>"));
}
