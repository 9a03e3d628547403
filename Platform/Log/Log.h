#pragma once
// Stand-in for the unified log: one logger per (subsystem, category), levels
// debug < info < notice < error < fault, one line per message on standard error
// (or the file the process chose). Levels below the threshold cost one load and
// one compare. The threshold comes from BURNIX_LOG_LEVEL (default "notice").

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class LogLevel : int { debug = 0, info = 1, notice = 2, error = 3, fault = 4 };

std::string_view logLevelName(LogLevel level);
std::optional<LogLevel> parseLogLevel(std::string_view name);

namespace detail {
extern std::atomic<int> logThreshold;
}

// The lowest level written; read once from BURNIX_LOG_LEVEL at start-up.
inline LogLevel logThreshold() {
  return static_cast<LogLevel>(detail::logThreshold.load(std::memory_order_relaxed));
}
void setLogThreshold(LogLevel level);

// Sends every later line to `fd` (the service logs to a file, never to its
// client's terminal). The descriptor is not closed by the log.
void setLogDescriptor(int fd);
// Opens `path` for appending (0600, parent folders made) and logs there.
// Returns false and keeps the current destination when it cannot be opened.
bool setLogFile(const std::string& path);

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  bool enabled(LogLevel level) const { return level >= logThreshold(); }

  void log(LogLevel level, std::string_view message) const {
    if (enabled(level)) write(level, message);
  }
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  // Builds the message only when the level is on: log.lazy(LogLevel::debug, [&] { return ...; }).
  template <class Make>
  void lazy(LogLevel level, Make&& make) const {
    if (enabled(level)) write(level, make());
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  void write(LogLevel level, std::string_view message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace platform
