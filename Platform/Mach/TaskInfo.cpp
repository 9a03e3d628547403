/*
 * Reports the running process's resident memory and its peak, in bytes. currentTaskFootprint reads
 * /proc/self/status into a fixed buffer and hands the text to parseTaskFootprint, which reads the
 * VmRSS and VmHWM lines through fieldBytes. Any failure to open, read or parse the file gives
 * zeroes.
 */
#include "Platform/Mach/TaskInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

namespace platform {

namespace {

// "Name:   1234 kB" -> bytes.
std::optional<std::uint64_t> fieldBytes(std::string_view status, std::string_view name) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    // A line counts only when the name is followed at once by a colon. The size check keeps
    // line[name.size()] in range.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kilobytes = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kilobytes);
    if (ec != std::errc() || rest == line.data()) return std::nullopt;
    std::string_view unit(rest, static_cast<size_t>(line.data() + line.size() - rest));
    // Only a trailing " kB" is accepted. For example, "VmRSS:   1234 kB" gives 1234 * 1024 =
    // 1263616 bytes.
    if (unit != " kB") return std::nullopt;
    if (kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace

TaskFootprint parseTaskFootprint(std::string_view status) {
  auto resident = fieldBytes(status, "VmRSS");
  auto highWater = fieldBytes(status, "VmHWM");
  if (!resident || !highWater) return {};
  return {*resident, std::max(*resident, *highWater)};
}

TaskFootprint currentTaskFootprint() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[8192];
  size_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer + size, sizeof(buffer) - size);
    // An interrupted read is retried. Reading stops at 8192 bytes, and lines past that point are
    // not seen.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
    if (size == sizeof(buffer)) break;
  }
  ::close(fd);
  return parseTaskFootprint(std::string_view(buffer, size));
}

}  // namespace platform
