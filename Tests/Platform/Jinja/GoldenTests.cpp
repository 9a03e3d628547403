// Byte-for-byte comparison with outputs rendered by Python's Jinja2
// (scripts/render-goldens writes them).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Jinja/Template.h"
#include "Tests/Platform/Jinja/JsonValue.h"

namespace platform::jinja {
namespace {

// The environment variable wins; otherwise the directory of this source file is used, which
// assumes '/' separators in __FILE__.
std::string goldensDir() {
  if (const char* src = std::getenv("BURNIX_SOURCE_DIR")) return std::string(src) + "/Tests/Platform/Jinja/Goldens";
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/Goldens";
}

// Returns null when the key is absent; the argument must hold a dict.
const Value* member(const Value& dict, std::string_view key) { return dict.asDict().find(key); }

TEST(JinjaGoldens, FeatureTemplatesMatchJinja2) {
  std::string text = testing::readFile(goldensDir() + "/features.json");
  // An empty result is taken to mean the file is missing.
  ASSERT_FALSE(text.empty()) << "features.json is missing";
  Value table = testing::parseJson(text);
  RenderOptions options;
  // A fixed clock in UTC lets strftime_now output match the stored goldens.
  options.now = static_cast<std::time_t>(member(table, "now")->asInt());
  options.utc = true;
  int checked = 0;
  for (const Value& c : member(table, "cases")->asList()) {
    const std::string& name = member(c, "name")->asString();
    const std::string& source = member(c, "template")->asString();
    SCOPED_TRACE(name);
    const Value* expected = member(c, "output");
    const Value* error = member(c, "error");
    ++checked;
    // A case has an "output" to match; otherwise its "error" names the kind of failure expected.
    if (expected) {
      try {
        EXPECT_EQ(Template::compile(source).render(member(c, "context")->asDict(), options), expected->asString());
      } catch (const TemplateError& e) {
        ADD_FAILURE() << e.what();
      }
      continue;
    }
    const std::string& kind = error->asString();
    // "syntax" fails at compile time, "raised" must throw TemplateRaisedError with the stored
    // message, and any other kind must throw TemplateRenderError.
    if (kind == "syntax") {
      EXPECT_THROW(Template::compile(source), TemplateSyntaxError);
      continue;
    }
    Template t = Template::compile(source);
    if (kind == "raised") {
      try {
        t.render(member(c, "context")->asDict(), options);
        ADD_FAILURE() << "expected raise_exception";
      } catch (const TemplateRaisedError& e) {
        EXPECT_EQ(std::string(e.what()), member(c, "message")->asString());
      }
    } else {
      EXPECT_THROW(t.render(member(c, "context")->asDict(), options), TemplateRenderError);
    }
  }
  // Guards against an empty or truncated table passing silently.
  EXPECT_GT(checked, 50);
}

// The special-token entries a tokenizer writes into the context, last.
void addSpecialTokens(Dict& context, const Value& config) {
  // A string is used as is, a dict gives its "content" string, and a list keeps only its string
  // items. Null or None entries, and any other type, are skipped. Because these are set after the
  // case context, they replace any keys of the same name.
  static constexpr const char* keys[] = {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token",
                                         "cls_token", "mask_token", "additional_special_tokens"};
  for (const char* key : keys) {
    const Value* v = member(config, key);
    if (!v || v->isNone()) continue;
    if (v->isString()) {
      context.set(key, *v);
    } else if (v->isDict()) {
      const Value* content = member(*v, "content");
      if (content && content->isString()) context.set(key, *content);
    } else if (v->isList()) {
      List strings;
      for (const Value& item : v->asList())
        if (item.isString()) strings.push_back(item);
      context.set(key, Value::list(std::move(strings)));
    }
  }
}

TEST(JinjaGoldens, RealChatTemplatesMatchJinja2) {
  Value table = testing::parseJson(testing::readFile(goldensDir() + "/chat-cases.json"));
  // True only when CI is exactly "true".
  bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
  std::string root = testing::testDataRoot() + "/tokenizers/";
  int rendered = 0;
  std::string missing;
  for (const Value& c : member(table, "cases")->asList()) {
    const std::string& model = member(c, "model")->asString();
    SCOPED_TRACE(model + "." + member(c, "case")->asString());
    std::string configText = testing::readFile(root + model + "/tokenizer_config.json");
    // A missing fixture skips the case and records its path; only the last missing path is kept
    // for the report.
    if (configText.empty()) {
      missing = root + model + "/tokenizer_config.json";
      continue;
    }
    Value config = testing::parseJson(configText);
    Template t = Template::compile(member(config, "chat_template")->asString());
    Dict context = member(c, "context")->asDict();
    addSpecialTokens(context, config);
    std::string expected = testing::readFile(goldensDir() + "/chat/" + member(c, "golden")->asString());
    ++rendered;
    // Error goldens store "ERROR: " followed by the raised message.
    if (member(c, "error")->asBool()) {
      try {
        t.render(context);
        ADD_FAILURE() << "expected an error";
      } catch (const TemplateRaisedError& e) {
        EXPECT_EQ("ERROR: " + std::string(e.what()), expected);
      }
      continue;
    }
    try {
      EXPECT_EQ(t.render(context), expected);
    } catch (const TemplateError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // In CI any missing fixture fails the test; locally it skips only when no case could render.
  if (!missing.empty()) {
    if (ci) FAIL() << "tokenizer fixture missing: " << missing << " (run scripts/fetch-test-data)";
    if (rendered == 0) GTEST_SKIP() << "tokenizer fixtures absent (" << missing << "); run scripts/fetch-test-data";
  }
  EXPECT_GT(rendered, 0);
}

// The service's main road: Qwen3, a system and a user message, thinking off.
TEST(JinjaGoldens, Qwen3WithThinkingOff) {
  std::string configText = testing::readFile(testing::testDataRoot() + "/tokenizers/qwen3/tokenizer_config.json");
  if (configText.empty()) {
    // In CI the missing fixture is a failure; elsewhere the test is skipped.
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "qwen3 tokenizer fixture missing";
    GTEST_SKIP() << "qwen3 tokenizer fixture absent; run scripts/fetch-test-data";
  }
  Value config = testing::parseJson(configText);
  Template t = Template::compile(member(config, "chat_template")->asString());
  Dict system, user;
  system.set("role", Value::string("system"));
  system.set("content", Value::string("Be brief."));
  user.set("role", Value::string("user"));
  user.set("content", Value::string("Hi"));
  Context context;
  context.set("messages", Value::list({Value::dict(system), Value::dict(user)}));
  context.set("add_generation_prompt", Value::boolean(true));
  context.set("enable_thinking", Value::boolean(false));
  // With enable_thinking false, the expected text ends with an empty think block after the
  // assistant header.
  EXPECT_EQ(t.render(context),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"
            "<think>\n\n</think>\n\n");
}

}  // namespace
}  // namespace platform::jinja
