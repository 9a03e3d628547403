/*
 * Tests the platform logger by capturing its output in a pipe. LogCapture points the log
 * descriptor at the pipe's write end, the test logs, and drain() restores stderr, closes the write
 * end and reads until end of file. The checks cover threshold filtering, lazy messages below the
 * threshold never being built, embedded newlines being escaped, level names round-tripping, and
 * concurrent lines staying whole.
 */
#include "Platform/Log/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures what the log writes into a pipe for the duration of one test.
class LogCapture {
 public:
  // Nothing reads the pipe until drain(), so a writer blocks if the pipe buffer fills first.
  LogCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    platform::setLogDescriptor(fds_[1]);
  }
  ~LogCapture() {
    platform::setLogDescriptor(STDERR_FILENO);
    close(fds_[0]);
    close(fds_[1]);
    // Restores the notice threshold so one test's setting does not leak into later tests.
    platform::setLogThreshold(platform::LogLevel::notice);
  }
  std::string drain() {
    platform::setLogDescriptor(STDERR_FILENO);
    close(fds_[1]);
    // The read loop ends only once the write end is closed. Setting -1 keeps the destructor from
    // closing a descriptor number that may have been reused by then.
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(Log, ThresholdFiltersAndLinesCarryLevelSubsystemCategory) {
  LogCapture capture;
  platform::setLogThreshold(platform::LogLevel::notice);
  platform::Logger log("com.burnix.model", "Engine");
  log.debug("hidden");
  log.info("hidden");
  log.notice("shown");
  log.error("two\nlines");
  bool built = false;
  log.lazy(platform::LogLevel::debug, [&] {
    built = true;
    return std::string("never");
  });
  EXPECT_FALSE(built);
  std::string out = capture.drain();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" notice com.burnix.model [Engine] shown\n"), std::string::npos);
  // The embedded newline is written as a backslash and n, which keeps the entry on one line. That
  // is why exactly two newlines appear in the output.
  EXPECT_NE(out.find(" error com.burnix.model [Engine] two\\nlines\n"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(Log, LevelNamesRoundTrip) {
  for (auto level : {platform::LogLevel::debug, platform::LogLevel::info, platform::LogLevel::notice,
                     platform::LogLevel::error, platform::LogLevel::fault}) {
    EXPECT_EQ(platform::parseLogLevel(platform::logLevelName(level)), level);
  }
  EXPECT_FALSE(platform::parseLogLevel("verbose").has_value());
}

TEST(Log, ConcurrentLinesStayWhole) {
  LogCapture capture;
  platform::setLogThreshold(platform::LogLevel::debug);
  platform::Logger log("s", "c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) log.info(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  std::string out = capture.drain();
  size_t lines = 0, start = 0;
  // Each line must end in 50 copies of one thread's letter, since interleaved writes would mix
  // letters or split a line. The total must be 4 × 100 = 400 lines.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    char c = line.back();
    EXPECT_EQ(line.substr(line.size() - 50), std::string(50, c));
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
