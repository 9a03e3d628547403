// `burnix check DIR`, run as its own process on folders written here.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Tests/Libraries/OrvaneLLM/FactoryTestFolder.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::writeText;

// True only when CI is exactly "true". SetUp and RealLlamaTokenizer use it to turn a missing
// binary or missing test data into a failure instead of a skip.
bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// BURNIX_BINARY_DIR overrides the build folder. Otherwise the relative "build" is used, which
// resolves against the test process's working directory, giving e.g. build/bin/burnix.
fs::path burnixProgram() {
  const char* binary = std::getenv("BURNIX_BINARY_DIR");
  return fs::path(binary ? binary : "build") / "bin" / "burnix";
}

// BURNIX_TEST_DATA wins outright. Otherwise the data lives under $HOME/.cache/burnix/test-data,
// falling back to /root when HOME is unset.
fs::path testDataRoot() {
  if (const char* env = std::getenv("BURNIX_TEST_DATA")) return env;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/root") / ".cache/burnix/test-data";
}

// status stays -1 when popen fails or the process ends by a signal rather than an exit. out holds
// standard output only.
struct CheckRun {
  int status = -1;
  std::string out;
};

class CheckTool : public ::testing::Test {
 protected:
  // FAIL() returns from SetUp, so in CI the skip below is never reached. The model folder is a
  // "Tiny-Llama" child of the scratch folder, so the name the tool reports is "<scratch
  // leaf>/Tiny-Llama".
  void SetUp() override {
    if (!fs::exists(burnixProgram())) {
      if (inCI()) FAIL() << burnixProgram() << " is not built";
      GTEST_SKIP() << burnixProgram() << " is not built; build the burnix target first";
    }
    dir = scratch.path() / "Tiny-Llama";
    fs::create_directories(dir);
  }
  // Standard output and the exit status; the service is never started.
  CheckRun check(const std::string& arguments) {
    CheckRun run;
    // Only the program path is quoted here. Arguments go to the shell as given, so callers quote
    // paths themselves, and "a b" is two arguments. Standard error is discarded so only stdout is
    // compared.
    const std::string command = "'" + burnixProgram().string() + "' check " + arguments + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    // Reads until fread returns 0. Appending exactly n bytes keeps any embedded zero bytes and
    // partial final chunks.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
  CheckRun checkDir() { return check("'" + dir.string() + "'"); }
  static void expectLine(const CheckRun& run, const std::string& label, const std::string& value) {
    const std::string head = label + ":";
    // Pads "label:" to 17 characters, then adds one space, so values start at column 19. For
    // example, "eos ids:" (8) gets 9 spaces plus one. "tool-call format:" (17) gets just the one
    // space. The trailing newline means the value must be the whole rest of the line.
    const std::string line = head + std::string(head.size() < 17 ? 17 - head.size() : 0, ' ') + " " + value + "\n";
    EXPECT_NE(run.out.find(line), std::string::npos) << "no line \"" << line << "\" in\n" << run.out;
  }
  testing::FamilyScratch scratch;
  fs::path dir;
};

TEST_F(CheckTool, DescribesALoadableFolderWithoutItsWeights) {
  // The 4-bit checkpoint's config.json says eos [1, 2], but generation_config.json's [1, 3]
  // replaces it. Each id is printed with its token text from the tiny tokenizer.
  testing::writeTinyCheckpoint(dir, testing::kFactoryLlamaConfig, 4);
  testing::writeTinyTokenizer(dir);
  writeText(dir / "generation_config.json", R"({"eos_token_id": [1, 3], "stop": "###"})");
  const CheckRun run = checkDir();
  EXPECT_EQ(run.status, 0) << run.out;
  expectLine(run, "model type", "llama");
  expectLine(run, "family", "LlamaModel");
  expectLine(run, "quantization", "affine, 4 bits, group size 64");
  expectLine(run, "eos ids", R"(1 "</s>", 3 "<|im_end|>")");
  expectLine(run, "stop strings", R"("###")");
  expectLine(run, "tool-call format", "none");
  expectLine(run, "reasoning", "none");
  expectLine(run, "chat template",
             R"(renders a system + user turn: "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n)"
             R"(<|im_start|>user\nHello!<|im_end|>\n<|im_start|>assistant\n")");
  expectLine(run, "verdict", "the service can load this folder");
  // File rows use a 25-character name column: "generation_config.json" (22) plus 3 spaces,
  // "chat_template.jinja" (19) plus 6 spaces before "missing".
  EXPECT_NE(run.out.find("generation_config.json   "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("chat_template.jinja      missing"), std::string::npos) << run.out;

  // Weights are never read: a truncated weight file changes nothing here.
  fs::resize_file(dir / "model.safetensors", 16);
  // After shrinking the weights to 16 bytes the status is still 0, which holds only because check
  // never reads tensor data.
  EXPECT_EQ(checkDir().status, 0);
}

TEST_F(CheckTool, ReportsMissingFilesAndTheFactorysErrorWithoutStopping) {
  // Only config.json exists, with an unknown type. Exit status 1 marks an unloadable folder, yet
  // the tool still goes on to report the tokenizer and weight rows.
  writeText(dir / "config.json", R"({"model_type": "nonesuch"})");
  CheckRun run = checkDir();
  EXPECT_EQ(run.status, 1) << run.out;
  expectLine(run, "model", "cannot load: Unsupported model type: nonesuch");
  EXPECT_NE(run.out.find("tokenizer.json           missing"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("weights                  missing"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("tokenizer:        cannot load: "), std::string::npos) << run.out;
  expectLine(run, "verdict", "the service cannot load this folder");

  // Without config.json the factory's own text names the file and the model.
  fs::remove(dir / "config.json");
  // Rewrites the tokenizer without a chat template so the template row reports the blank-line
  // joining fallback.
  testing::writeTinyTokenizer(dir, false);
  run = checkDir();
  EXPECT_EQ(run.status, 1) << run.out;
  // The factory names a model by parent folder and last component, matching the fixture's layout.
  const std::string name = scratch.path().filename().string() + "/Tiny-Llama";
  EXPECT_NE(run.out.find("cannot load: Error reading 'config.json' for model '" + name + "': "), std::string::npos)
      << run.out;
  expectLine(run, "chat template", "none; the message texts are joined by blank lines instead");
}

TEST_F(CheckTool, TemplateWithoutASystemTurn) {
  testing::writeTinyCheckpoint(dir, testing::kFactoryLlamaConfig);
  testing::writeTinyTokenizer(dir);
  writeText(dir / "tokenizer_config.json",
            R"({"tokenizer_class": "GPT2Tokenizer", "eos_token": "</s>", "chat_template": "{% for m in messages %}{% if m.role == 'system' %}{{ raise_exception('System role not supported') }}{% endif %}[{{ m.content }}]{% endfor %}"})");
  const CheckRun run = checkDir();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("a system + user turn fails: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("System role not supported"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"(a user turn alone renders: "[Hello!]")"), std::string::npos) << run.out;
}

TEST_F(CheckTool, UsageAndNonFolders) {
  // Zero or two arguments is a usage error (2). A path that does not exist is a load failure (1).
  EXPECT_EQ(check("").status, 2);
  EXPECT_EQ(check("a b").status, 2);
  const CheckRun run = check("'" + (dir / "absent").string() + "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("is not a folder"), std::string::npos) << run.out;
}

TEST_F(CheckTool, RealLlamaTokenizer) {
  // Uses the real llama3_1 tokenizer files. The 128256-entry vocabulary in the hand-written config
  // makes the tool report llama3 tool calls, and the three eos ids are shown with their token
  // names.
  const fs::path data = testDataRoot() / "tokenizers" / "llama3_1";
  if (!fs::exists(data / "tokenizer.json")) {
    if (inCI()) FAIL() << "test data missing: " << data;
    GTEST_SKIP() << "test data missing: " << data << " (scripts/fetch-test-data)";
  }
  fs::copy_file(data / "tokenizer.json", dir / "tokenizer.json");
  fs::copy_file(data / "tokenizer_config.json", dir / "tokenizer_config.json");
  writeText(dir / "config.json",
            R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128,
                "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 128256,
                "eos_token_id": [128001, 128008, 128009]})");
  const CheckRun run = checkDir();
  expectLine(run, "eos ids", R"(128001 "<|end_of_text|>", 128008 "<|reserved_special_token_4|>", 128009 "<|eot_id|>")");
  expectLine(run, "tool-call format", "llama3");
  EXPECT_NE(run.out.find("renders a system + user turn: \"<|begin_of_text|><|start_header_id|>system"),
            std::string::npos)
      << run.out;
  // No weight file: reported, and the verdict says so.
  EXPECT_EQ(run.status, 1) << run.out;
}

}  // namespace
}  // namespace orvane
