#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace concurrency_test {

// Threads of this process, from /proc/self/task.
inline size_t threadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// The count to compare against later: a thread is started once (sanitizers
// add a helper thread on the first one), and threads of earlier tests that
// are still exiting are waited out (the count must hold for 50 ms).
inline size_t baselineThreadCount() {
  std::thread([] {}).join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t count = threadCount();
  auto stableSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - stableSince < std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t now = threadCount();
    if (now != count) {
      count = now;
      stableSince = std::chrono::steady_clock::now();
    }
  }
  return count;
}

// A thread that has finished its work may take a moment to be gone.
inline size_t threadCountSettled(size_t expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t count = threadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    count = threadCount();
  }
  return count;
}

}  // namespace concurrency_test
