// Chat templates: the template choice, the context, truncation, one compile
// per template text.
#include <gtest/gtest.h>

#include "Platform/JSON/Parser.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"
#include "Sources/Tokenizers/TokenizerError.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;
using pipeline_test::json;

namespace {

// Every byte of text is its own token: ids are the characters' codes.
Config charData() {
  // Writes a JSON object mapping each printable ASCII character, 32 to 126, to its own code.
  std::string vocab = "{";
  for (int c = 32; c < 127; ++c) {
    // A quote and a backslash must be escaped to stay valid JSON keys.
    std::string key = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : std::string(1, static_cast<char>(c));
    // Only the first entry, c == 32, gets no leading comma.
    vocab += (c > 32 ? ", \"" : "\"") + key + "\": " + std::to_string(c);
  }
  // Newline is added as id 10, so templates that render line breaks still tokenize.
  vocab += ", \"\\n\": 10}";
  return json(R"({"model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": []}})");
}

PreTrainedTokenizer make(const std::string& extra) {
  // extra is spliced in right after tokenizer_class, so it must begin with a comma, as every
  // caller's text does.
  return PreTrainedTokenizer(json(R"({"tokenizer_class": "GPT2Tokenizer")" + extra + "}"), charData(), true);
}

// Undoes charData: ids are character codes, so casting each one back rebuilds the rendered text.
std::string text(const std::vector<TokenId>& ids) {
  std::string s;
  for (TokenId id : ids) s += static_cast<char>(id);
  return s;
}

const ChatValues messages = {platform::json::Value::object({{"role", "user"}, {"content", "hi"}})};

// Returns the kind of the TokenizerError that f throws; when f throws nothing, the test records a
// failure and the returned kind means nothing.
TokenizerError::Kind errorKind(const std::function<void()>& f) {
  try {
    f();
  } catch (const TokenizerError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no TokenizerError";
  return TokenizerError::Kind::tooLong;
}

}  // namespace

TEST(ChatTemplate, ChoosesTheNamedTemplate) {
  auto tok = make(R"(, "chat_template": [{"name": "default", "template": "D{{ messages[0].content }}"},
                                          {"name": "tool_use", "template": "T{{ tools | length }}"},
                                          {"name": "other", "template": "O"}])");
  // With no tools argument, or an empty tools list, the "default" template is chosen; one tool
  // selects "tool_use", which renders "T1".
  EXPECT_EQ(text(tok.applyChatTemplate(messages)), "Dhi");
  EXPECT_EQ(text(tok.applyChatTemplate(messages, ChatValues{})), "Dhi");
  EXPECT_EQ(text(tok.applyChatTemplate(messages, ChatValues{platform::json::Value::object({{"name", "f"}})})), "T1");
  EXPECT_EQ(text(tok.applyChatTemplate(messages, ChatTemplateArgument::name("other"))), "O");
  // An unknown name throws, and the message quotes that name.
  try {
    tok.applyChatTemplate(messages, ChatTemplateArgument::name("missing"));
    FAIL();
  } catch (const TokenizerError& e) {
    EXPECT_STREQ(e.what(), "Chat template error: No chat template named \"missing\" was found in the tokenizer config");
  }
  auto noDefault = make(R"(, "chat_template": [{"name": "tool_use", "template": "T"}])");
  // A list without a "default" entry and no tools to select "tool_use" has nothing to render.
  EXPECT_EQ(errorKind([&] { noDefault.applyChatTemplate(messages); }), TokenizerError::Kind::missingChatTemplate);
  auto none = make("");
  EXPECT_EQ(errorKind([&] { none.applyChatTemplate(messages); }), TokenizerError::Kind::missingChatTemplate);
  // A template text given in the call is used even when the config has none, and
  // add_generation_prompt renders as "True".
  EXPECT_EQ(text(none.applyChatTemplate(messages, std::string_view("L{{ add_generation_prompt }}"))), "LTrue");
  auto single = make(R"(, "chat_template": "S")");
  // A config with a single template string uses it whatever name is asked for.
  EXPECT_EQ(text(single.applyChatTemplate(messages, ChatTemplateArgument::name("anything"))), "S");
}

TEST(ChatTemplate, ContextEntriesAndSpecialTokens) {
  auto tok = make(R"(, "bos_token": {"content": "<s>"}, "eos_token": null, "additional_special_tokens": [{"content": "x"}],
                      "chat_template": "{{ bos_token }}|{{ eos_token }}|{{ additional_special_tokens | length }}|{{ messages }}|{{ enable_thinking }}")");
  const ChatContext context = {{"bos_token", platform::json::Value("B")},
                               {"eos_token", platform::json::Value("E")},
                               {"messages", platform::json::Value("M")},
                               {"enable_thinking", platform::json::Value(false)}};
  // The expected text shows bos_token kept from the config over the context, while eos_token (null
  // in the config), messages and enable_thinking take the context's values, and
  // additional_special_tokens renders with length 0.
  EXPECT_EQ(text(tok.applyChatTemplate(messages, std::nullopt, context)), "<s>|E|0|M|False");
}

TEST(ChatTemplate, TruncatesToTheBoundAndCompilesOnce) {
  auto tok = make(R"(, "model_max_length": 3, "chat_template": "abcdef")");
  // The fourth argument turns truncation on; with no bound in the fifth, model_max_length 3 cuts
  // "abcdef" to "abc".
  EXPECT_EQ(text(tok.applyChatTemplate(messages, std::nullopt, true, true, std::nullopt, std::nullopt, std::nullopt)),
            "abc");
  EXPECT_EQ(text(tok.applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, std::nullopt, std::nullopt)),
            "abcdef");
  // An explicit bound of 2 overrides model_max_length.
  EXPECT_EQ(text(tok.applyChatTemplate(messages, std::nullopt, true, true, 2, std::nullopt, std::nullopt)), "ab");
  // Three renders of the same template text compile it only once.
  EXPECT_EQ(tok.compiledTemplateCount(), 1u);
  // A model_max_length of 1e30 leaves all six characters.
  auto huge = make(R"(, "model_max_length": 1e30, "chat_template": "abcdef")");
  EXPECT_EQ(text(huge.applyChatTemplate(messages, std::nullopt, true, true, std::nullopt, std::nullopt, std::nullopt)),
            "abcdef");
}

TEST(ChatTemplate, QwenTemplateOnTheRealFiles) {
  REQUIRE_REAL_TOKENIZER("qwen3", path);
  // The chat template is read from tokenizer_config.json in the same directory as the tokenizer
  // file.
  const Config config = pipeline_test::json(pipeline_test::readFile(path.parent_path() / "tokenizer_config.json"));
  PreTrainedTokenizer tok(config, pipeline_test::realTokenizer(path), true);
  const ChatValues chat = {platform::json::Value::object({{"role", "system"}, {"content", "Be brief."}}),
                           platform::json::Value::object({{"role", "user"}, {"content", "Hello"}})};
  auto ids = tok.applyChatTemplate(chat, std::nullopt, ChatContext{{"enable_thinking", platform::json::Value(false)}});
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 151644);
  const std::string rendered = tok.decode(ids);
  // The rendering must hold the user turn followed by an open assistant turn.
  EXPECT_NE(rendered.find("<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"), std::string::npos)
      << rendered;
}
