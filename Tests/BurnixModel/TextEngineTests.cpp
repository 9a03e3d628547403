// The text engine out of process: real BurnixModel processes loading tiny
// model folders written here (Llama layout, a character-level tokenizer) and
// answering generate calls through ModelServiceConnection.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Burnix/Engine/ModelService.h"
#include "Burnix/Engine/ModelServiceConnection.h"
#include "Burnix/Engine/ServiceLauncher.h"
#include "Tests/BurnixModel/TinyModels.h"

namespace fs = std::filesystem;
using burnix::ModelAnswer;
using burnix::ModelServiceConnection;
using burnix::ServiceError;
using namespace std::chrono_literals;
using namespace burnix::testing;

namespace {

std::string binaryDirectory() {
  if (const char* dir = std::getenv("BURNIX_BINARY_DIR"); dir && *dir) return std::string(dir) + "/bin";
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

fs::path makeTempDirectory(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// One service on a socket pair; the state folder is the test's own.
class TextEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(makeTempDirectory("burnix-text-"));
    // Keeps the service's state files inside the temporary root.
    setenv("XDG_STATE_HOME", (*root_ / "state").c_str(), 1);
    setenv("BURNIX_MODEL_EXECUTABLE", (binaryDirectory() + "/BurnixModel").c_str(), 1);
    // By the tests below, "rigged" answers 'a' at every step, "ending" stops at once with no text,
    // and "random" has its own weights.
    rigged_ = new fs::path(modelFolder(*root_, "rigged", Shape{}, int('a')));
    ending_ = new fs::path(modelFolder(*root_, "ending", Shape{}, kEnd));
    random_ = new fs::path(modelFolder(*root_, "random", Shape{}, std::nullopt));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
    delete rigged_;
    delete ending_;
    delete random_;
  }

  std::unique_ptr<ModelServiceConnection> launch() {
    // The callback receives (text, request), but the pair is stored as (request, text) so
    // producedFor can filter on the request.
    return ModelServiceConnection::launch([this](const std::string& text, const std::string& request) {
      std::lock_guard lock(mutex_);
      produced_.emplace_back(request, text);
    });
  }
  // Returns the streamed texts for one request, in the order they arrived.
  std::vector<std::string> producedFor(const std::string& request) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, text] : produced_)
      if (id == request) out.push_back(text);
    return out;
  }

  static fs::path* root_;
  static fs::path* rigged_;
  static fs::path* ending_;
  static fs::path* random_;
  // Guards produced_ between the launch callback and producedFor.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> produced_;
};

fs::path* TextEngine::root_ = nullptr;
fs::path* TextEngine::rigged_ = nullptr;
fs::path* TextEngine::ending_ = nullptr;
fs::path* TextEngine::random_ = nullptr;

// Returns the ServiceError message, or "<no error>" when the call succeeds; other exception types
// propagate.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServiceError& error) {
    return error.what();
  }
  return "<no error>";
}

TEST_F(TextEngine, AnswerCountsGrowingTextTokenLimitAndMaskedChannelMarkers) {
  auto service = launch();
  service->load(rigged_->string(), {});
  std::optional<ModelAnswer> answer = service->generate("r1", "Be brief.", "Say a.", 6);
  ASSERT_TRUE(answer);
  // "<|channel>" ranks first and "<channel|>" lies past the logits: the mask
  // takes the one and skips the other, so 'a' is chosen every time.
  EXPECT_EQ(answer->text, "aaaaaa");
  EXPECT_EQ(answer->generatedTokens, 6);
  // "[system]Be brief.\n[user]Say a.\n(no thinking)\n[assistant]", a token per character.
  EXPECT_EQ(answer->promptTokens, 56);
  EXPECT_GT(answer->seconds, 0);
  // Stopped by the 6-token limit rather than by an end token.
  EXPECT_TRUE(answer->truncated);
  std::vector<std::string> texts = producedFor("r1");
  ASSERT_FALSE(texts.empty());
  // Each streamed text must be strictly longer than the one before and start with it.
  for (size_t i = 1; i < texts.size(); ++i) {
    EXPECT_GT(texts[i].size(), texts[i - 1].size());
    EXPECT_EQ(texts[i].rfind(texts[i - 1], 0), 0u) << texts[i - 1] << " / " << texts[i];
  }
  EXPECT_EQ(texts.back(), answer->text);

  // An empty system prompt is still a system turn.
  answer = service->generate("r2", "", "x", 2);
  ASSERT_TRUE(answer);
  // 56 − 9 for "Be brief." − 6 for "Say a." + 1 for "x" = 42: the system turn's markers are still
  // rendered.
  EXPECT_EQ(answer->promptTokens, 42);
}

TEST_F(TextEngine, AnEndTokenStopsWithoutTruncation) {
  auto service = launch();
  service->load(ending_->string(), {});
  std::optional<ModelAnswer> answer = service->generate("r", "", "hello", 16);
  ASSERT_TRUE(answer);
  // The end token came first, so there is no text, no counted tokens and no truncation.
  EXPECT_EQ(answer->text, "");
  EXPECT_EQ(answer->generatedTokens, 0);
  EXPECT_FALSE(answer->truncated);
  EXPECT_GT(answer->promptTokens, 0);
}

TEST_F(TextEngine, AFailedLoadKeepsTheModelThatAnswers) {
  auto service = launch();
  service->load(rigged_->string(), {});
  fs::path bare = modelFolder(*root_, "bare", Shape{}, int('b'), /*withTokenizer=*/false);
  // The exact error message for a folder written without its tokenizer.
  EXPECT_EQ(errorOf([&] { service->load(bare.string(), {}); }), "Required configuration file missing: tokenizer.json");
  std::optional<ModelAnswer> answer = service->generate("r", "", "x", 3);
  ASSERT_TRUE(answer);
  // Still answers 'a', from the model loaded before the failure.
  EXPECT_EQ(answer->text, "aaa");
}

TEST_F(TextEngine, WithoutAChatTemplateThePromptIsTheMessagesTexts) {
  fs::path plain = modelFolder(*root_, "plain", Shape{}, int('p'));
  // Replaces the config with one that has no chat template.
  std::ofstream(plain / "tokenizer_config.json")
      << R"({"tokenizer_class": "PreTrainedTokenizerFast", "eos_token": "<|end|>", "unk_token": "<unk>"})";
  auto service = launch();
  service->load(plain.string(), {});
  std::optional<ModelAnswer> answer = service->generate("r", "Be brief.", "Say a.", 2);
  ASSERT_TRUE(answer);
  // "Say a.": a tokenizer that renders no system turn gets the Llama family's
  // generator without system messages, so only the user's text is left.
  EXPECT_EQ(answer->promptTokens, 6);
  EXPECT_EQ(answer->text, "pp");
}

TEST_F(TextEngine, OfTwoLoadsAtOnceTheOneAskedLastStays) {
  // The first folder takes far longer to load than the second, which
  // therefore finishes first.
  fs::path slow = modelFolder(*root_, "slow", Shape{12, 512, 8, 2, 2048}, int('s'));
  fs::path quick = modelFolder(*root_, "quick", Shape{}, int('q'));
  auto service = launch();
  std::thread first([&] { service->load(slow.string(), {}); });
  // Gives the slow load 20 ms to start, so it is the one asked for first.
  std::this_thread::sleep_for(20ms);
  std::thread second([&] { service->load(quick.string(), {}); });
  first.join();
  second.join();
  std::optional<ModelAnswer> answer = service->generate("r", "", "x", 2);
  ASSERT_TRUE(answer);
  // "qq" from the quick model: the load asked for last stays, even though it finished first.
  EXPECT_EQ(answer->text, "qq");
  fs::remove_all(slow);
}

TEST_F(TextEngine, TwoConnectionsAtOnceWriteWhatEachWritesAlone) {
  auto alone = launch();
  alone->load(random_->string(), {});
  // Reference output from a service of its own; the reset ends that connection before the shared
  // service starts.
  std::optional<ModelAnswer> reference = alone->generate("ref", "Tell a story.", "Once", 24);
  ASSERT_TRUE(reference);
  alone.reset();

  // Two connections to one service process, as two windows of the app.
  fs::path socketDir = makeTempDirectory("burnix-sock-");
  const std::string socketPath = (socketDir / "s").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf truncates to sun_path's size and always NUL-terminates.
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The spawned service gets the listening socket; this process then closes its own copy.
  pid_t pid = burnix::spawnModelService(fd);
  ::close(fd);
  auto first = ModelServiceConnection::connect(socketPath);
  auto second = ModelServiceConnection::connect(socketPath);
  first->load(random_->string(), {});
  second->load(random_->string(), {});
  std::optional<ModelAnswer> a, b;
  std::thread ta([&] { a = first->generate("a", "Tell a story.", "Once", 24); });
  std::thread tb([&] { b = second->generate("b", "Tell a story.", "Once", 24); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  // Both concurrent generations must match the one the model produced alone, word for word.
  EXPECT_EQ(a->text, reference->text);
  EXPECT_EQ(b->text, reference->text);
  EXPECT_EQ(a->generatedTokens, reference->generatedTokens);
  first.reset();
  second.reset();
  // Blocks until the service process exits, after both connections have been closed.
  waitpid(pid, nullptr, 0);
  fs::remove_all(socketDir);
}

// The client streams the text, prints the answer record, then one line of
// figures on standard error.
TEST_F(TextEngine, BurnixGeneratePrintsTheTextTheRecordAndItsFigures) {
  // 2>&1 merges standard error into the pipe, so the figures line is read along with the answer.
  const std::string command = binaryDirectory() + "/burnix generate --model " + rigged_->string() +
                              " --max-tokens 3 --system Brief hello 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The output must begin with the streamed "aaa" and a newline, followed by the JSON answer
  // record.
  EXPECT_EQ(out.rfind("aaa\n{\"text\":\"aaa\",", 0), 0u) << out;
  EXPECT_NE(out.find("\"generatedTokens\":3"), std::string::npos) << out;
  // The load and generation figures come from standard error.
  EXPECT_NE(out.find("\nburnix: load "), std::string::npos) << out;
  EXPECT_NE(out.find("; generation 3 tokens, "), std::string::npos) << out;
}

}  // namespace
