#pragma once
// Pieces of availableCpuCount(), apart so that they can be tested.

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::detail {

// "quota period" of cgroup v2 cpu.max as CPUs (quota / period); nullopt for
// "max" (no limit) or text that is not that.
std::optional<double> parseCgroupV2CpuMax(std::string_view text);
// cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us; a quota of -1 is no limit.
std::optional<double> parseCgroupV1Quota(std::string_view quota, std::string_view period);
// BURNIX_THREADS: a positive decimal integer (capped at maxThreadCount);
// nullopt for anything else.
std::optional<size_t> parseThreadCount(std::string_view text);
// The affinity count lowered by a quota (rounded up, at least 1).
size_t combineCpuCount(size_t affinity, std::optional<double> quota);

inline constexpr size_t maxThreadCount = 1024;

}  // namespace platform::detail
