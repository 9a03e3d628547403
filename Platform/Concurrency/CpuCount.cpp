/*
 * Works out how many worker threads to use. An environment override wins when it parses as a
 * positive integer, capped at maxThreadCount. Otherwise the count of CPUs in this process's
 * affinity mask is lowered to the ceiling of the tightest cgroup CPU quota found. The detail
 * parsers take file text rather than paths, and the file readers below feed them. A missing file,
 * "max" or a non-positive value imposes no limit, and the result is never below 1.
 */
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Concurrency/Detail/CpuCount.h"
#include "Platform/Concurrency/WorkerPool.h"
#include "Platform/Log/Log.h"

namespace platform {

namespace detail {

namespace {

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<long long> parseInteger(std::string_view text) {
  text = trim(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be the number: "12abc" and empty text fail, and from_chars takes
  // no leading '+'.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parseCgroupV2CpuMax(std::string_view text) {
  text = trim(text);
  auto space = text.find(' ');
  // With no space, substr(0, npos) yields the whole text as the quota.
  std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  auto q = parseInteger(quota);
  // The period defaults to 100 ms when only the quota is written.
  std::optional<long long> p = space == std::string_view::npos ? 100000 : parseInteger(text.substr(space + 1));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  // The quota is in CPUs: "150000 100000" gives 1.5.
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> parseCgroupV1Quota(std::string_view quota, std::string_view period) {
  auto q = parseInteger(quota);
  auto p = parseInteger(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<size_t> parseThreadCount(std::string_view text) {
  auto value = parseInteger(text);
  if (!value || *value <= 0) return std::nullopt;
  return std::min(static_cast<size_t>(*value), maxThreadCount);
}

size_t combineCpuCount(size_t affinity, std::optional<double> quota) {
  size_t count = std::max<size_t>(affinity, 1);
  // Partial CPUs round up: a quota of 1.5 with 8 CPUs in the affinity mask gives 2.
  if (quota && *quota > 0) count = std::min(count, static_cast<size_t>(std::ceil(*quota)));
  return std::max<size_t>(count, 1);
}

}  // namespace detail

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t affinityCount() {
  // Grow the mask until it holds every CPU the kernel knows.
  for (int cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
    // sched_getaffinity fails with EINVAL when the mask is smaller than the kernel's, so the size
    // doubles from 1024 up to 1 << 20 CPUs.
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      size_t count = static_cast<size_t>(CPU_COUNT_S(size, set));
      CPU_FREE(set);
      return std::max<size_t>(count, 1);
    }
    CPU_FREE(set);
    // Any other failure, or running past the largest size, falls back to one CPU.
    if (errno != EINVAL) break;
  }
  return 1;
}

void lowerTo(std::optional<double>& quota, std::optional<double> limit) {
  // Keeps the smallest limit seen; an absent limit leaves the quota as it is.
  if (limit && (!quota || *limit < *quota)) quota = limit;
}

// The tightest CPU quota of this process's cgroup and its ancestors.
std::optional<double> cgroupQuota() {
  std::optional<double> quota;
  auto groups = readFile("/proc/self/cgroup");
  if (!groups) return quota;
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // "id:controllers:path"
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') path = "/" + path;
    // Entries of the v2 unified hierarchy have an empty controller list, as in "0::/a/b".
    if (controllers.empty()) {  // v2 unified hierarchy
      std::string dir = path;
      // Walks from the group up to the root, so "/a/b" reads cpu.max in "/a/b", "/a" and the
      // cgroup root.
      for (;;) {
        if (auto text = readFile("/sys/fs/cgroup" + (dir == "/" ? std::string() : dir) + "/cpu.max"))
          lowerTo(quota, detail::parseCgroupV2CpuMax(*text));
        if (dir == "/") break;
        auto slash = dir.find_last_of('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
      }
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        // Under each usual v1 mount, reads both the group's own directory and the mount root.
        for (const std::string& dir : {path, std::string("/")}) {
          std::string base = mount + (dir == "/" ? std::string() : dir);
          auto q = readFile(base + "/cpu.cfs_quota_us");
          auto p = readFile(base + "/cpu.cfs_period_us");
          if (q && p) lowerTo(quota, detail::parseCgroupV1Quota(*q, *p));
        }
      }
    }
  }
  return quota;
}

}  // namespace

size_t availableCpuCount() {
  // The override is checked first; text that does not parse is logged and ignored.
  if (const char* text = std::getenv("BURNIX_THREADS")) {
    if (auto count = detail::parseThreadCount(text)) return *count;
    Logger("com.burnix.platform", "concurrency")
        .error(std::string("BURNIX_THREADS is not a positive integer, ignored: ") + text);
  }
  return detail::combineCpuCount(affinityCount(), cgroupQuota());
}

}  // namespace platform
