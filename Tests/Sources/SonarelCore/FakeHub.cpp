/*
 * A minimal HTTP server on loopback for tests, serving model info and file downloads from an
 * in-memory table. An accept thread polls the listening socket and starts one worker thread per
 * connection; each worker reads one request, answers it and closes. The file table, sha, counters,
 * authorization headers and delay sit behind one mutex, which workers release before sending, so
 * slow responses do not block setters or other requests. stop, which the destructor also runs,
 * joins the accept thread before the workers, because the accept thread is what adds workers.
 */
#include "FakeHub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

// Loops because send may write fewer bytes than asked; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void respond(int fd, int status, const std::string& type, const std::string& body,
             const std::string& extraHeaders = "") {
  // Any status other than 200 is labelled Not Found; Connection: close tells the client the
  // response ends when the socket does.
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                     "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  sendAll(fd, head.data(), head.size());
  sendAll(fd, body.data(), body.size());
}

// Quotes a string for JSON by escaping double quotes and backslashes only; other characters pass
// through unchanged.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FakeHub::FakeHub(std::chrono::seconds lifetime) : deadline_(std::chrono::steady_clock::now() + lifetime) {
  // Binding port 0 lets the kernel pick a free port, read back with getsockname; SOCK_CLOEXEC
  // keeps the socket out of child processes.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // A failed socket call also lands here, since listenFd_ < 0 is tested before bind.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("fake hub: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts only after port_ is set.
  acceptThread_ = std::thread([this] { serve(); });
}

FakeHub::~FakeHub() { stop(); }

// Repeat calls do nothing more: joinable is false after the join, the swap empties workers_, and
// listenFd_ is reset to -1.
void FakeHub::stop() {
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock and joining outside it avoids holding mutex_ while workers that need
    // it finish.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void FakeHub::serve() {
  // The loop ends on stop or once the lifetime deadline passes, so an abandoned server stops
  // accepting on its own.
  while (!stopping_ && std::chrono::steady_clock::now() < deadline_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout lets the loop recheck stopping_ and the deadline even when no client
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
  // Refuse further connections at once.
  ::shutdown(listenFd_, SHUT_RDWR);
}

void FakeHub::handle(int fd) {
  // A five-second receive timeout stops a silent client from holding the worker indefinitely.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the headers, or 64 KiB; any body is ignored.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // The target is the text between the first two spaces of the request line, e.g. "GET
  // /api/models/org/name HTTP/1.1" gives "/api/models/org/name".
  std::size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string auth;
  // The header name is matched case-sensitively; a request without it records an empty string.
  if (auto a = request.find("Authorization: "); a != std::string::npos)
    auth = request.substr(a + 15, request.find("\r\n", a) - a - 15);

  std::unique_lock lock(mutex_);
  authorizations_.push_back(auth);
  // The delay is copied under the lock, so a concurrent setResponseDelay affects only later
  // requests.
  auto delay = delay_;
  const std::string info = "/api/models/";
  // rfind at position 0 is a prefix test.
  if (target.rfind(info, 0) == 0) {
    infoRequests_++;
    std::string body = "{";
    // "sha" is left out when unset. Each sibling carries "size" only when listSize is set, using
    // listedSize or else the real content length.
    if (sha_) body += "\"sha\":" + jsonString(*sha_) + ",";
    body += "\"siblings\":[";
    bool first = true;
    for (const auto& [path, f] : files_) {
      body += (first ? "" : ",") + std::string("{\"rfilename\":") + jsonString(path);
      if (f.listSize) body += ",\"size\":" + std::to_string(f.listedSize.value_or(static_cast<std::int64_t>(f.content.size())));
      body += "}";
      first = false;
    }
    body += "]}";
    lock.unlock();
    respond(fd, 200, "application/json", body);
    return;
  }
  auto r = target.find("/resolve/");
  if (r == std::string::npos) {
    lock.unlock();
    respond(fd, 404, "text/plain", "no route");
    return;
  }
  // Skips the 9 characters of "/resolve/", then the revision segment up to the next slash:
  // /org/m/resolve/main/dir/a.json gives dir/a.json, kept without percent-decoding.
  std::string rest = target.substr(r + 9);
  std::string path = rest.substr(rest.find('/') + 1);
  auto it = files_.find(path);
  if (it == files_.end() || !it->second.serve) {
    lock.unlock();
    respond(fd, 404, "text/plain", "Entry not found");
    return;
  }
  // Copied so the content can be sent after the lock is released.
  File file = it->second;
  downloads_[path]++;
  // X-Repo-Commit is the configured sha, or "main" when none is set.
  std::string commit = sha_.value_or("main");
  lock.unlock();
  // Counts concurrent downloads; the compare-exchange loop raises maxActive_ to now unless another
  // thread has already stored a larger value.
  int now = ++active_;
  for (int seen = maxActive_; now > seen && !maxActive_.compare_exchange_weak(seen, now);) {
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(file.content.size()) + "\r\nX-Repo-Commit: " + commit +
                     "\r\nConnection: close\r\n\r\n";
  sendAll(fd, head.data(), head.size());
  // With killAfter set, only that many bytes are sent while Content-Length still promises the full
  // size, so the client sees a cut-off download.
  std::size_t n = file.killAfter ? std::min(*file.killAfter, file.content.size()) : file.content.size();
  sendAll(fd, file.content.data(), n);
  --active_;
}

// Replaces any entry with the same path.
void FakeHub::setFile(const std::string& path, File file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

void FakeHub::setSha(std::optional<std::string> sha) {
  std::lock_guard lock(mutex_);
  sha_ = std::move(sha);
}

int FakeHub::downloads(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = downloads_.find(path);
  return it == downloads_.end() ? 0 : it->second;
}

int FakeHub::infoRequests() const {
  std::lock_guard lock(mutex_);
  return infoRequests_;
}

// Returns a copy, so the caller can read it while workers keep appending.
std::vector<std::string> FakeHub::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

void FakeHub::setResponseDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}
