/*
 * Tests how LanguageModelConfigurationFromHub reads a model's JSON files from a local folder and,
 * in the last test, from an offline hub copy. Each fixture test gets a fresh temporary folder,
 * writes only the files it needs, then builds a configuration object and checks what its accessors
 * return or throw. The tests fix the rules: tokenizer.json is required, chat template files
 * override the template in tokenizer_config.json, and the model type supplies fallback entries
 * that replace entries of the same name.
 */
#include "Sources/Tokenizers/LanguageModelConfigurationFromHub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "Sources/Hub/HubClientError.h"

using tokenizers::Config;
using tokenizers::LanguageModelConfigurationFromHub;
namespace fs = std::filesystem;

namespace {

class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so parallel test processes and different
    // tests never share a folder. remove_all first clears anything left by an earlier run that
    // crashed.
    folder = fs::temp_directory_path() /
             ("burnix-model-folder-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  // Binary mode writes the text unchanged, including the invalid UTF-8 byte used in
  // SeparateChatTemplates. The temporary stream is closed at the end of the statement, so the file
  // is complete before the next line reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(folder / name, std::ios::binary) << text; }
  // Returns the HubClientError message from tokenizerData, or an empty string when nothing is
  // thrown. Other exception types propagate.
  std::string errorOf(const LanguageModelConfigurationFromHub& c) {
    try {
      c.tokenizerData();
    } catch (const hub::HubClientError& e) {
      return e.what();
    }
    return "";
  }
  fs::path folder;
};

}  // namespace

TEST_F(ModelFolder, OnlyTokenizerJSON) {
  write("tokenizer.json", R"({"model": {"type": "BPE"}})");
  LanguageModelConfigurationFromHub c(folder);
  // With only tokenizer.json present, the optional accessors come back empty instead of throwing.
  EXPECT_FALSE(c.modelConfig());
  EXPECT_FALSE(c.modelType());
  EXPECT_FALSE(c.tokenizerConfig());
  EXPECT_EQ(c.tokenizerData()["model"]["type"].string(), "BPE");
}

TEST_F(ModelFolder, MissingTokenizerJSONFailsEveryProperty) {
  write("config.json", R"({"model_type": "llama"})");
  write("tokenizer_config.json", R"({"tokenizer_class": "LlamaTokenizer"})");
  LanguageModelConfigurationFromHub c(folder);
  // config.json and tokenizer_config.json both exist, yet the missing tokenizer.json makes every
  // accessor throw.
  EXPECT_EQ(errorOf(c), "Required configuration file missing: tokenizer.json");
  EXPECT_THROW(c.modelConfig(), hub::HubClientError);
  EXPECT_THROW(c.tokenizerConfig(), hub::HubClientError);
  EXPECT_THROW(c.modelType(), hub::HubClientError);
}

TEST_F(ModelFolder, MalformedJSONNamesTheFile) {
  write("tokenizer.json", "{\"a\": ");
  LanguageModelConfigurationFromHub c(folder);
  std::string e = errorOf(c);
  std::string url = "file://" + (folder / "tokenizer.json").string();
  EXPECT_EQ(e.rfind("JSON parsing failed for " + url + ": yyjson read failed (code ", 0), 0u) << e;
  EXPECT_TRUE(e.ends_with(". If this is a private model, verify that HF_TOKEN is set.")) << e;
}

TEST_F(ModelFolder, SeparateChatTemplates) {
  write("tokenizer.json", "{}");
  write("chat_template.json", R"({"chat_template": "from json"})");
  {
    LanguageModelConfigurationFromHub c(folder);
    EXPECT_EQ(c.tokenizerConfig().value()["chat_template"].string(), "from json");
  }
  write("chat_template.jinja", "{{ messages }}");
  write("tokenizer_config.json", R"({"chat_template": "old", "bos_token": "<s>", "tokenizer_class": "X"})");
  {
    LanguageModelConfigurationFromHub c(folder);
    auto t = c.tokenizerConfig().value();
    // The .jinja file overrides the template while keeping the other tokenizer_config.json
    // entries, such as bos_token.
    EXPECT_EQ(t["chat_template"].string(), "{{ messages }}");  // .jinja beats .json and the file's own
    EXPECT_EQ(t["bos_token"].string(), "<s>");
  }
  write("chat_template.jinja", "bad \xFF utf-8");
  {
    LanguageModelConfigurationFromHub c(folder);
    EXPECT_EQ(c.tokenizerConfig().value()["chat_template"].string(), "old");  // and the .json is not read
  }
  fs::remove(folder / "chat_template.jinja");
  fs::remove(folder / "tokenizer_config.json");
  write("chat_template.json", R"({"chat_template": [{"name": "default", "template": "x"}]})");
  {
    LanguageModelConfigurationFromHub c(folder);
    // Once tokenizer_config.json is removed, a chat_template.json holding a list of named
    // templates gives no tokenizer config at all.
    EXPECT_FALSE(c.tokenizerConfig());
  }
}

TEST_F(ModelFolder, TokenizerClassGuessedFromModelType) {
  write("tokenizer.json", "{}");
  write("tokenizer_config.json", R"({"bos_token": "<s>"})");
  write("config.json", R"({"model_type": "llama"})");
  LanguageModelConfigurationFromHub c(folder);
  EXPECT_EQ(c.modelType(), "llama");
  auto t = c.tokenizerConfig().value();
  // tokenizer_config.json has no tokenizer_class, so it is filled from the llama model type in
  // config.json. The file's own bos_token is kept.
  EXPECT_EQ(t["tokenizer_class"].string(), "LlamaTokenizer");
  EXPECT_EQ(t["bos_token"].string(), "<s>");
}

TEST_F(ModelFolder, FallbackEntriesWin) {
  write("tokenizer.json", "{}");
  write("tokenizer_config.json", R"({"unk_token": "mine", "extra": 1})");
  // The key is spelled modelType here, and it still selects the T5 entries.
  write("config.json", R"({"modelType": "t5"})");
  LanguageModelConfigurationFromHub c(folder);
  auto t = c.tokenizerConfig().value();
  EXPECT_EQ(t["tokenizer_class"].string(), "T5Tokenizer");
  // The fallback's unk_token replaces the file's "mine", while a key only the file has, extra,
  // survives.
  EXPECT_EQ(t["unk_token"].string(), "<unk>");
  EXPECT_EQ(t["extra"].integer(), 1);
}

TEST_F(ModelFolder, NoTokenizerConfigUsesTheFallbackOnly) {
  write("tokenizer.json", "{}");
  write("config.json", R"({"model_type": "gpt2"})");
  LanguageModelConfigurationFromHub c(folder);
  // Without tokenizer_config.json, the tokenizer config still has a value, built from the model
  // type alone.
  EXPECT_EQ(c.tokenizerConfig().value()["tokenizer_class"].string(), "GPT2Tokenizer");
}

TEST(FallbackTokenizerConfig, NamesAndResources) {
  // Names containing a path part or an extension, and the empty name, give no fallback. llama
  // gives none here either, even though a llama model type still yields a tokenizer class in
  // TokenizerClassGuessedFromModelType.
  EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig("../t5"));
  EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig("t5.json"));
  EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig(""));
  EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig("llama"));
  EXPECT_TRUE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig("bert"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfigFromResource("[1, 2]"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error loading fallback tokenizer config: Parse error: Failed to parse fallback tokenizer config\n");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfigFromResource("{bad"));
  // For malformed JSON only the prefix is fixed, because the rest of the message comes from the
  // parser.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error loading fallback tokenizer config: ", 0), 0u);
}

TEST(ModelRepository, SnapshotFromTheLocalCopy) {
  // The download base holds models/org/tiny as a local copy. In offline mode the repository is
  // read from that copy, and a repository with no copy throws HubClientError.
  fs::path base = fs::temp_directory_path() / ("burnix-hub-base-" + std::to_string(::getpid()));
  fs::create_directories(base / "models/org/tiny");
  std::ofstream(base / "models/org/tiny/tokenizer.json") << R"({"version": "1.0"})";
  hub::HubApi::Options o;
  o.downloadBase = base;
  o.useOfflineMode = true;
  LanguageModelConfigurationFromHub c("org/tiny", "main", hub::HubApi(o));
  EXPECT_EQ(c.tokenizerData()["version"].string(), "1.0");
  LanguageModelConfigurationFromHub missing("org/none", "main", hub::HubApi(o));
  EXPECT_THROW(missing.tokenizerData(), hub::HubClientError);
  fs::remove_all(base);
}
