#pragma once
// The HTTP side of the hub client (libcurl): model information with per-file
// metadata, snapshot downloads of matching files into a folder at a commit,
// single-file downloads into the client's own cache, and that cache's
// standard layout (models--ns--name with refs, blobs and snapshots).
// The access token is sent as a bearer token and never logged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Sources/Hub/Repo.h"

namespace hub {

// The client's local cache in the standard hub layout.
class HubCache {
 public:
  explicit HubCache(std::filesystem::path root) : root_(std::move(root)) {}
  // The default download base (BURNIX_HUB_CACHE or ~/.cache/burnix/huggingface).
  static HubCache defaultCache();

  const std::filesystem::path& root() const { return root_; }
  // root / "models--<namespace>--<name>" (kind model; "datasets--", "spaces--" otherwise).
  std::filesystem::path repoDirectory(const Repo& repo) const;
  // The commit a ref names in refs/<ref>; absent when unknown or unreadable.
  std::optional<std::string> resolveRevision(const Repo& repo, const std::string& ref) const;
  // Removes the repository's whole entry; true when something was removed.
  bool removeRepository(const Repo& repo) const;

 private:
  std::filesystem::path root_;
};

struct RepoFile {
  std::string rfilename;
  std::optional<std::int64_t> size;
  friend bool operator==(const RepoFile&, const RepoFile&) = default;
};

struct ModelInfo {
  std::optional<std::string> sha;
  std::optional<std::vector<RepoFile>> siblings;
};

struct DownloadProgress {
  std::int64_t completedFiles = 0;
  std::int64_t totalFiles = 0;
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;  // 0 when sizes are unknown
};

class HubClient {
 public:
  struct Options {
    std::optional<std::string> endpoint;  // default: HF_ENDPOINT, else https://huggingface.co
    std::optional<std::string> hfToken;   // default: HF_TOKEN; empty means none
    std::optional<std::filesystem::path> cacheRoot;  // default: HubCache::defaultCache()
    std::optional<bool> offline;  // default: HF_HUB_OFFLINE ("1", "true", "yes", "on")
    long connectTimeoutSeconds = 30;
    long lowSpeedTimeoutSeconds = 60;  // a transfer slower than 1 byte/s this long fails
  };
  // Called after every finished file, serialised, from the download threads.
  using ProgressHandler = std::function<void(const DownloadProgress&)>;
  static constexpr int defaultMaxConcurrentDownloads = 8;

  HubClient();
  explicit HubClient(Options options);

  const std::string& endpoint() const { return endpoint_; }
  bool hasToken() const { return token_.has_value(); }
  // Every request throws HubClientError::networkError at once.
  bool isOffline() const { return offline_; }
  const HubCache& cache() const { return cache_; }

  // GET /api/models/<id>/revision/<revision>[?blobs=true]. Throws HubClientError.
  ModelInfo modelInfo(const Repo& repo, const std::string& revision, bool withBlobs = true) const;

  // Every file of the revision whose path matches a pattern (fnmatch, no
  // flags) into destination/<path>: streamed to a temporary name, then
  // renamed. A file already there with the listed size is kept. Paths that
  // could leave the destination throw before anything is fetched.
  std::filesystem::path snapshot(const Repo& repo, const std::filesystem::path& destination,
                                 const std::string& revision, const std::vector<std::string>& matching,
                                 int maxConcurrentDownloads = defaultMaxConcurrentDownloads,
                                 const ProgressHandler& progress = {}) const;

  // One file through the resolve endpoint into the client's own cache
  // (snapshots/<commit>/<path>, refs/<revision>); returns its local path.
  std::filesystem::path downloadFile(const Repo& repo, const std::string& path,
                                     const std::string& revision = "main") const;

  // endpoint/<id>/resolve/<revision>/<path>
  std::string resolveURL(const Repo& repo, const std::string& revision, const std::string& path) const;

 private:
  std::string endpoint_;
  std::optional<std::string> token_;
  HubCache cache_;
  bool offline_ = false;
  long connectTimeout_;
  long lowSpeedTimeout_;
};

// True for a repository-relative path that stays inside its folder: not
// empty, not absolute, no backslash or NUL, no ".." component.
bool isSafeRelativePath(const std::string& path);

}  // namespace hub
