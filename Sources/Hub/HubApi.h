#pragma once
// The hub download client value: download base folder, endpoint, access-token
// source, transfer mode and offline setting. This build has no HTTP transport:
// snapshots resolve from the local copy below the download base.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sources/Hub/Repo.h"

namespace hub {

// Process-wide record of the network path: connected, expensive, constrained.
// Initially connected, not expensive, not constrained.
class NetworkMonitor {
 public:
  struct State {
    bool connected = true;
    bool expensive = false;
    bool constrained = false;
  };

  static std::shared_ptr<NetworkMonitor> shared();
  static constexpr std::string_view queueLabel = "HubApi.NetworkMonitor";

  State state() const;
  // Called on every path update.
  void update(State state);

 private:
  struct Impl;
  NetworkMonitor();
  std::shared_ptr<Impl> impl_;
};

class HubApi {
 public:
  // Fraction done, 0 to 1.
  using ProgressHandler = std::function<void(double)>;

  struct Options {
    std::optional<std::filesystem::path> downloadBase;  // default: defaultDownloadBase()
    std::optional<std::string> hfToken;                 // default: the HF_TOKEN variable
    std::optional<std::string> endpoint;                // default: HF_ENDPOINT or the public hub
    bool useBackgroundSession = false;
    std::optional<bool> useOfflineMode;                 // default: HF_HUB_OFFLINE
  };

  HubApi();
  explicit HubApi(Options options);

  // The process-wide client.
  static const HubApi& shared();
  // BURNIX_HUB_CACHE, else $XDG_CACHE_HOME/burnix/huggingface, else ~/.cache/burnix/huggingface.
  static std::filesystem::path defaultDownloadBase();

  const std::filesystem::path& downloadBase() const { return downloadBase_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::optional<std::string>& hfToken() const { return hfToken_; }
  bool useBackgroundSession() const { return useBackgroundSession_; }
  bool useOfflineMode() const { return useOfflineMode_; }
  // Offline by setting, or because the network is down.
  bool isOffline() const;
  const std::shared_ptr<NetworkMonitor>& networkMonitor() const { return networkMonitor_; }

  // downloadBase / kind / id. Throws HubClientError for an id that could
  // leave the download base (absolute, "..", empty segments, backslashes).
  std::filesystem::path localRepoLocation(const Repo& repo) const;

  // The repository revision's files matching the glob patterns, in the local
  // folder. Without a transport every call verifies the local copy: a missing
  // folder, or no file matching a pattern, throws HubClientError. Patterns
  // are matched against paths relative to the folder.
  std::filesystem::path snapshot(const Repo& repo, std::string_view revision,
                                 const std::vector<std::string>& matching,
                                 const ProgressHandler& progressHandler = {}) const;

  // Relative paths of the regular files below `folder` that match any of the
  // patterns (all files when the list is empty), sorted.
  static std::vector<std::string> localFiles(const std::filesystem::path& folder,
                                             const std::vector<std::string>& matching);

 private:
  std::filesystem::path downloadBase_;
  std::string endpoint_;
  std::optional<std::string> hfToken_;
  bool useBackgroundSession_ = false;
  bool useOfflineMode_ = false;
  std::shared_ptr<NetworkMonitor> networkMonitor_;
};

}  // namespace hub
