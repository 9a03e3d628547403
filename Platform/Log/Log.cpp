/*
 * Writes log lines stamped with UTC time to the nearest millisecond, then level, subsystem and
 * category, to one process-wide descriptor. The threshold and the descriptor are atomics read on
 * each call, so they can change while other threads are logging.
 */
#include "Platform/Log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace platform {

namespace {

// An unset or unknown BURNIX_LOG_LEVEL leaves the threshold at notice.
int initialThreshold() {
  const char* value = std::getenv("BURNIX_LOG_LEVEL");
  if (value) {
    if (auto level = parseLogLevel(value)) return static_cast<int>(*level);
  }
  return static_cast<int>(LogLevel::notice);
}

std::atomic<int> logFd{STDERR_FILENO};

}  // namespace

namespace detail {
std::atomic<int> logThreshold{initialThreshold()};
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "?";
}

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  // Tries each level from debug to fault by name, so only an exact lowercase name matches.
  for (int i = 0; i <= static_cast<int>(LogLevel::fault); ++i) {
    auto level = static_cast<LogLevel>(i);
    if (logLevelName(level) == name) return level;
  }
  return std::nullopt;
}

void setLogThreshold(LogLevel level) {
  detail::logThreshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

void setLogDescriptor(int fd) { logFd.store(fd, std::memory_order_relaxed); }

bool setLogFile(const std::string& path) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The swap is atomic, so a line being written concurrently goes to either the old or the new
  // descriptor.
  int old = logFd.exchange(fd);
  // Descriptors 0 to 2 are never closed here; only a descriptor above them that was replaced is.
  if (old > STDERR_FILENO) ::close(old);
  return true;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(LogLevel level, std::string_view message) const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // Milliseconds are the truncated nanoseconds, so 123456789 ns gives ".123Z".
  snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", now.tv_nsec / 1000000);

  std::string line;
  // The 48 extra bytes cover the stamp, the level name and the separators, so building the line
  // usually allocates once.
  line.reserve(message.size() + subsystem_.size() + category_.size() + 48);
  line += stamp;
  line += ' ';
  line += logLevelName(level);
  line += ' ';
  line += subsystem_;
  line += " [";
  line += category_;
  line += "] ";
  // One entry is one line: embedded line breaks are escaped.
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  // One write per line keeps lines from different threads whole.
  const char* p = line.data();
  size_t left = line.size();
  int fd = logFd.load(std::memory_order_relaxed);
  while (left > 0) {
    // A short write sends the rest on the next turn of the loop; any failure other than an
    // interrupted call drops the rest of the line without reporting it.
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace platform
