#pragma once
// A loopback hub server for tests: model information and resolve endpoints
// over HTTP/1.1 on 127.0.0.1, one thread per connection, stopping itself
// after a bounded lifetime.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakeHub {
 public:
  struct File {
    File() = default;
    File(std::string c, std::optional<std::size_t> kill = std::nullopt) : content(std::move(c)), killAfter(kill) {}
    std::string content;
    std::optional<std::size_t> killAfter;  // close the connection after this many body bytes
    bool listSize = true;
    std::optional<std::int64_t> listedSize;  // overrides the listed size
    bool serve = true;  // false: listed, but 404 on resolve
  };

  explicit FakeHub(std::chrono::seconds lifetime = std::chrono::seconds(60));
  ~FakeHub();

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop();

  // Guarded by the server's mutex.
  void setFile(const std::string& path, File file);
  void setSha(std::optional<std::string> sha);
  int downloads(const std::string& path) const;
  int infoRequests() const;
  int maxConcurrentDownloads() const { return maxActive_; }
  std::vector<std::string> authorizations() const;
  void setResponseDelay(std::chrono::milliseconds delay);

 private:
  void serve();
  void handle(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point deadline_;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, File> files_;
  std::optional<std::string> sha_ = std::string("0123456789abcdef0123456789abcdef01234567");
  std::map<std::string, int> downloads_;
  int infoRequests_ = 0;
  std::atomic<int> active_{0};
  std::atomic<int> maxActive_{0};
  std::vector<std::string> authorizations_;
  std::chrono::milliseconds delay_{0};
};
