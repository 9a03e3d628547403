// The service out of process: real BurnixModel processes started as a client
// starts them, driven through ModelServiceConnection, raw sockets and burnix.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Burnix/Engine/ModelService.h"
#include "Burnix/Engine/ModelServiceConnection.h"
#include "Burnix/Engine/ServiceLauncher.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCFrame.h"

namespace fs = std::filesystem;
using burnix::ModelServiceConnection;
using burnix::ServiceError;
using namespace std::chrono_literals;

namespace {

// BURNIX_BINARY_DIR wins when it is set and non-empty. Otherwise the path is the bin folder beside
// the parent of the running test's own folder, found through the Linux /proc/self/exe link.
std::string binaryDirectory() {
  if (const char* dir = std::getenv("BURNIX_BINARY_DIR"); dir && *dir) return std::string(dir) + "/bin";
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

// mkdtemp replaces the XXXXXX in place, so the modified pattern is the created directory's path.
fs::path makeTempDirectory(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Runs once: the services log into a state folder of the test's own.
class ServiceEnvironment : public ::testing::Environment {
 public:
  // The state folder is this run's temporary directory, so the log path checked by a test lies
  // inside it. The executable variable names the BurnixModel binary built beside the tests.
  void SetUp() override {
    state_ = makeTempDirectory("burnix-state-");
    setenv("XDG_STATE_HOME", state_.c_str(), 1);
    setenv("BURNIX_MODEL_EXECUTABLE", (binaryDirectory() + "/BurnixModel").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(state_); }

 private:
  fs::path state_;
};

// The pointer from gtest is kept only so registration runs during static initialisation, and gtest
// owns the environment.
const auto* environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// One BurnixModel process listening on a socket in a folder of its own.
class Service {
 public:
  // The test binds and listens on dir/s itself, then hands the listening descriptor to
  // spawnModelService. It closes its own copy afterwards. snprintf truncates a path longer than
  // sun_path.
  explicit Service(bool reachableByAll = false) {
    dir_ = makeTempDirectory("burnix-svc-");
    socketPath_ = (dir_ / "s").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath_.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    // Opening the folder and socket to all users lets a process under another uid reach the
    // socket. The refusal test needs this.
    if (reachableByAll) {
      chmod(dir_.c_str(), 0755);
      chmod(socketPath_.c_str(), 0777);
    }
    pid_ = burnix::spawnModelService(fd);
    ::close(fd);
  }

  // A process already reaped by waitExit is not killed, so a signal never goes to a pid that may
  // since have been reused.
  ~Service() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::unique_ptr<ModelServiceConnection> connect(ModelServiceConnection::ProducedHandler onProduced = {}) {
    return ModelServiceConnection::connect(socketPath_, std::move(onProduced));
  }

  int rawConnect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The wait status once the process has ended within `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return status_ = status;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // The process counts as running when it has not exited within 50ms.
  bool running() { return !waitExit(50ms); }
  const std::string& socketPath() const { return socketPath_; }

 private:
  fs::path dir_;
  std::string socketPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool exitedCleanly(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

// Returns what() of a ServiceError, or "<no error>" when the call succeeds. Exceptions of any
// other type propagate to the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServiceError& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(Service, MemoryOfAFreshServiceIsNonZeroAndLogsGoToTheStateFolder) {
  Service service;
  auto connection = service.connect();
  burnix::MemoryFigures figures = connection->memory();
  EXPECT_GT(figures.footprint, 0u);
  EXPECT_GE(figures.peak, figures.footprint);
  EXPECT_EQ(connection->speechMemory(), 0u);
  EXPECT_TRUE(fs::exists(burnix::modelServiceLogPath())) << burnix::modelServiceLogPath();
}

// A cancel for an id never seen, or for one already replied to, has no effect. No produced
// callback fires, and the process keeps running.
TEST(Service, GenerateBeforeLoadAndCancelsOfUnknownIds) {
  Service service;
  std::atomic<int> produced{0};
  auto connection = service.connect([&](const std::string&, const std::string&) { ++produced; });
  connection->cancel("nobody");
  EXPECT_EQ(errorOf([&] { connection->generate("r1", "", "hello", 8); }), "The model is not loaded.");
  connection->cancel("r1");  // already replied: nothing happens
  EXPECT_EQ(errorOf([&] { connection->generate("r1", "sys", "again", 8); }), "The model is not loaded.");
  EXPECT_GT(connection->memory().footprint, 0u);
  EXPECT_EQ(produced.load(), 0);
  EXPECT_TRUE(service.running());
}

// Every load error leaves no model, so generate still reports the model as not loaded. The names
// in the expected texts are the last two path components, such as org/missing.
TEST(Service, LoadErrorsAreTheFactoryTextsAndLeaveNoModel) {
  Service service;
  auto connection = service.connect();
  fs::path models = makeTempDirectory("burnix-models-") / "org";
  fs::create_directories(models / "bad-json");
  fs::create_directories(models / "no-type");
  fs::create_directories(models / "foo");
  std::ofstream(models / "bad-json" / "config.json") << "{ nope";
  std::ofstream(models / "no-type" / "config.json") << R"({"hidden_size": 8})";
  std::ofstream(models / "foo" / "config.json") << R"({"model_type": "foo"})";
  const std::pair<fs::path, std::string> cases[] = {
      {models / "missing",
       "Error reading 'config.json' for model 'org/missing': Cannot read '" + (models / "missing" / "config.json").string() +
           "': No such file or directory"},
      {models / "bad-json", "Failed to parse config.json for model 'org/bad-json': Invalid JSON"},
      {models / "no-type", "Failed to parse config.json for model 'org/no-type': Missing field 'model_type'"},
      {models / "foo", "Unsupported model type: foo"},
  };
  for (const auto& [directory, message] : cases) {
    EXPECT_EQ(errorOf([&] { connection->load(directory.string(), {"<|im_end|>"}); }), message);
  }
  EXPECT_EQ(errorOf([&] { connection->generate("r", "", "x", 4); }), "The model is not loaded.");
  fs::remove_all(models.parent_path());
}

// Invalidating either connection ends the whole process with status 0, and the other connection
// then reports the connection as lost.
TEST(Service, TwoConnectionsAreServedAndClosingEitherEndsTheProcessWithStatusZero) {
  Service service;
  auto first = service.connect();
  auto second = service.connect();
  EXPECT_GT(first->memory().footprint, 0u);
  EXPECT_GT(second->memory().footprint, 0u);
  EXPECT_EQ(errorOf([&] { second->generate("same", "", "x", 4); }), "The model is not loaded.");
  first->invalidate();
  EXPECT_TRUE(exitedCleanly(service.waitExit()));
  EXPECT_EQ(errorOf([&] { second->memory(); }), "The connection to BurnixModel was lost.");
}

// With the socket-pair launch, dropping the only connection must end the process with status 0.
TEST(Service, SocketPairLaunchEndsWithItsConnection) {
  auto connection = ModelServiceConnection::launch();
  EXPECT_GT(connection->memory().footprint, 0u);
  pid_t pid = connection->servicePid();
  ASSERT_GT(pid, 0);
  connection.reset();
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(exitedCleanly(status));
}

std::string frameBytes(platform::XPCFrame frame) {
  std::string bytes;
  platform::appendXPCFrame(bytes, frame);
  return bytes;
}

// Each case starts a fresh service. One bad connection must end the process cleanly even while a
// healthy connection stays open.
TEST(Service, MalformedFramesInvalidateTheConnectionWithoutACrash) {
  platform::XPCFrame mistyped;
  mistyped.kind = platform::XPCFrameKind::call;
  mistyped.callId = 1;
  mistyped.selector = "generateWithRequest:system:user:maxTokens:reply:";
  mistyped.wantsReply = true;
  mistyped.values = {std::string("r"), std::string(""), std::string("u"), 1.5};  // maxTokens as a double
  platform::XPCFrame nullArgument = mistyped;
  nullArgument.values = {std::string("r"), platform::XPCNull{}, std::string("u"), std::int64_t{4}};
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", std::string("\x07\0\0\0garbage", 11)},
      {"oversized", std::string("\xff\xff\xff\xff", 4)},
      {"mistyped", frameBytes(mistyped)},
      {"null argument", frameBytes(nullArgument)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Service service;
    auto healthy = service.connect();  // another connection does not keep it alive
    int fd = service.rawConnect();
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(exitedCleanly(service.waitExit()));
    ::close(fd);
  }
}

TEST(Service, APeerOfAnotherUserIsRefusedAndEndsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  Service service(/*reachableByAll=*/true);
  platform::XPCFrame memory;
  memory.kind = platform::XPCFrameKind::call;
  memory.callId = 1;
  memory.selector = "memoryWithReply:";
  memory.wantsReply = true;
  std::string call = frameBytes(memory);
  std::string path = service.socketPath();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // 65534 is the uid and gid the child drops to, a different user from the root that runs the
  // service.
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path was copied before fork, and memcpy takes its terminating zero too, so the child
    // allocates nothing.
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
    ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) _exit(5);
    char byte;
    // A recv of 0 or less means the service closed the socket without an answer, which exits with
    // 0. Any received byte means it answered, which exits with 6.
    _exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 6);  // closed without an answer
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop privileges, 4: no connect, 5: no close, 6: answered";
  // Unlike a malformed frame, a refused peer must not end the service, and a new connection still
  // gets answers.
  EXPECT_TRUE(service.running());
  auto connection = service.connect();
  EXPECT_GT(connection->memory().footprint, 0u);
}

// Six calls over five rounds issue 30 numbered calls, and each round adds a cancel that expects no
// reply. Error callbacks count under id + 100000, so a call answered through its error handler
// leaves answers[id] at 0 and fails the check.
TEST(Service, EveryCallIsAnsweredExactlyOnce) {
  Service service;
  int fd = service.rawConnect();
  ASSERT_GE(fd, 0);
  auto connection = platform::XPCConnection::adopt(fd);
  connection->setRemoteInterface(burnix::ModelServiceProtocol::interface());
  connection->resume();

  std::mutex mutex;
  std::map<int, int> answers;  // call number -> replies and errors seen
  std::atomic<int> total{0};
  auto count = [&](int call) {
    std::lock_guard lock(mutex);
    ++answers[call];
    ++total;
  };
  using platform::XPCURL;
  const std::vector<std::pair<const char*, std::vector<platform::XPCValue>>> calls = {
      {"memoryWithReply:", {}},
      {"speechMemoryWithReply:", {}},
      {"generateWithRequest:system:user:maxTokens:reply:",
       {std::string("a"), std::string(""), std::string("u"), std::int64_t{4}}},
      {"loadWithDirectory:extraEOSTokens:reply:", {XPCURL{"/nonexistent/m"}, std::vector<std::string>{}}},
      {"prepareSpeechWithCache:reply:", {XPCURL{"/tmp"}}},
      {"speakWithDirectory:cache:text:voice:speed:reply:",
       {XPCURL{"/nonexistent/k"}, XPCURL{"/tmp"}, std::string("hi"), std::string("af"), 1.0}},
  };
  const int rounds = 5;
  int issued = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [selector, arguments] : calls) {
      int id = issued++;
      connection->call(selector, arguments, [&, id](std::vector<platform::XPCValue>) { count(id); },
                       [&, id](const platform::XPCError&) { count(id + 100000); });
    }
    connection->call("cancelWithRequest:", {std::string("a")});
  }
  // The loop waits up to 5s for all 30 answers. The extra 100ms then leaves time for a duplicate
  // to raise a count above 1.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (total.load() < issued && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(100ms);  // room for a stray second answer
  EXPECT_TRUE(connection->isValid());  // an answer to an unknown call would have invalidated it
  std::lock_guard lock(mutex);
  EXPECT_EQ(total.load(), issued);
  for (int id = 0; id < issued; ++id) EXPECT_EQ(answers[id], 1) << "call " << id;
  // Invalidating the only connection and waiting for it must end the process with status 0.
  connection->invalidate();
  connection->waitUntilInvalidated();
  EXPECT_TRUE(exitedCleanly(service.waitExit()));
}

// Runs a command line; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// memory prints "footprint N" and "peak N" with a peak of at least the footprint. A model that
// cannot be read exits with 1 and a "burnix:" prefix, while a missing --model is a usage error
// with exit 2.
TEST(BurnixTool, MemoryPrintsTwoNumbersAndErrorsExitNonZero) {
  const std::string burnix = binaryDirectory() + "/burnix";
  auto [status, out] = run(burnix + " memory");
  EXPECT_EQ(status, 0) << out;
  unsigned long long footprint = 0, peak = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "footprint %llu\npeak %llu", &footprint, &peak), 2) << out;
  EXPECT_GT(footprint, 0u);
  EXPECT_GE(peak, footprint);

  auto [failed, message] = run(burnix + " generate --model /nonexistent/model hello");
  EXPECT_EQ(failed, 1);
  EXPECT_NE(message.find("burnix: Error reading 'config.json' for model 'nonexistent/model'"), std::string::npos)
      << message;
  auto [usage, text] = run(burnix + " generate hello");
  EXPECT_EQ(usage, 2);
  EXPECT_NE(text.find("missing --model"), std::string::npos) << text;
  EXPECT_EQ(run(burnix + " speak --model /x --cache /tmp --voice af --out /tmp/none.wav hi").first, 1);
}

}  // namespace
