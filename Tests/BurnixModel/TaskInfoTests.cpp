// The memory probe.

#include <gtest/gtest.h>

#include "Platform/Mach/TaskInfo.h"

namespace {

using platform::parseTaskFootprint;

TEST(TaskInfo, ReadsResidentSetAndHighWaterMark) {
  // Values are in kB and are multiplied by 1024: VmRSS 1024 kB becomes 1048576 bytes of footprint.
  auto f = parseTaskFootprint("Name:\tx\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\nThreads:\t1\n");
  EXPECT_EQ(f.footprint, 1024u * 1024);
  EXPECT_EQ(f.peak, 2048u * 1024);
  // A high-water mark that lags the resident set is raised to it.
  auto lagging = parseTaskFootprint("VmHWM:\t1 kB\nVmRSS:\t3 kB\n");
  EXPECT_EQ(lagging.peak, 3u * 1024);
}

TEST(TaskInfo, AnyFailureGivesZeroAndZero) {
  // An empty text, a missing line, a non-number, a non-kB unit, an overflowing number and a
  // near-miss key: each must zero both fields rather than leave one half-filled.
  const char* bad[] = {"", "VmRSS:\t12 kB\n", "VmHWM:\t12 kB\n", "VmRSS:\tx kB\nVmHWM:\t1 kB\n",
                       "VmRSS:\t12 MB\nVmHWM:\t1 kB\n", "VmRSS:\t99999999999999999999 kB\nVmHWM:\t1 kB\n",
                       "VmRSSX:\t1 kB\nVmHWM:\t1 kB\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto f = parseTaskFootprint(text);
    EXPECT_EQ(f.footprint, 0u);
    EXPECT_EQ(f.peak, 0u);
  }
}

TEST(TaskInfo, CurrentProcessHasAFootprint) {
  auto f = platform::currentTaskFootprint();
  // Reads the live process, whose peak can never be below what it holds now.
  EXPECT_GT(f.footprint, 0u);
  EXPECT_GE(f.peak, f.footprint);
}

}  // namespace
