/*
 * Finds where a hub repository lives on disk and checks that a local copy is there. Options win
 * over environment variables, and the constructor fixes the base, endpoint, token and offline
 * setting once. localRepoLocation checks the id with safeRepoId before joining it under the base,
 * and snapshot then uses localFiles to confirm the globs match something. NetworkMonitor is one
 * mutex-guarded State for the whole process that isOffline reads on every call, so connectivity
 * can change after construction while the offline setting cannot.
 */
#include "Sources/Hub/HubApi.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "Platform/Log/Log.h"
#include "Sources/Hub/HubClientError.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to the empty string both give nullopt, so an empty HF_ENDPOINT
// falls back to the default instead of producing an empty endpoint.
std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Case-insensitive: "TRUE" and "On" count as true; anything else, such as "0", "y" or the empty
// string, is false.
bool truthy(std::string_view v) {
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// A repository id is "name" or "owner/name"; nothing in it may climb out of
// the download base.
bool safeRepoId(std::string_view id) {
  if (id.empty() || id.size() > 512) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = id.find('/', start);
    std::string_view seg = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading slash yields an empty first segment, so "/etc" fails here, as do "a//b" and a
    // trailing "/".
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (unsigned char c : seg)
      if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    ++segments;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "a/b" passes with two segments; "a/b/c" fails with three.
  return segments <= 2;
}

}  // namespace

struct NetworkMonitor::Impl {
  // Mutable so the const state() can lock it; every read and write of state goes through this
  // mutex.
  mutable std::mutex mutex;
  State state;
};

NetworkMonitor::NetworkMonitor() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<NetworkMonitor> NetworkMonitor::shared() {
  // Built on first call. The constructor is private, so make_shared cannot reach it and this stays
  // the only instance.
  static std::shared_ptr<NetworkMonitor> monitor(new NetworkMonitor());
  return monitor;
}

NetworkMonitor::State NetworkMonitor::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

void NetworkMonitor::update(State state) {
  std::lock_guard lock(impl_->mutex);
  impl_->state = state;
}

HubApi::HubApi() : HubApi(Options{}) {}

// Each option takes precedence over its environment variable; an explicitly given token is kept as
// is, and the offline flag is read from HF_HUB_OFFLINE only when Options leaves it unset.
HubApi::HubApi(Options options)
    : downloadBase_(options.downloadBase ? *options.downloadBase : defaultDownloadBase()),
      endpoint_(options.endpoint ? *options.endpoint
                                 : environment("HF_ENDPOINT").value_or("https://huggingface.co")),
      hfToken_(options.hfToken ? options.hfToken : environment("HF_TOKEN")),
      useBackgroundSession_(options.useBackgroundSession),
      useOfflineMode_(options.useOfflineMode ? *options.useOfflineMode
                                             : truthy(environment("HF_HUB_OFFLINE").value_or(""))),
      networkMonitor_(NetworkMonitor::shared()) {}

const HubApi& HubApi::shared() {
  // Default-constructed, so the environment is read once, at first use; later changes to it are
  // not seen.
  static const HubApi api;
  return api;
}

fs::path HubApi::defaultDownloadBase() {
  // BURNIX_HUB_CACHE is used as given, with no subfolder; the other bases get burnix/huggingface
  // appended, and the temp directory is used only when HOME is unset too.
  if (auto v = environment("BURNIX_HUB_CACHE")) return fs::path(*v);
  if (auto v = environment("XDG_CACHE_HOME")) return fs::path(*v) / "burnix" / "huggingface";
  if (auto v = environment("HOME")) return fs::path(*v) / ".cache" / "burnix" / "huggingface";
  return fs::temp_directory_path() / "burnix" / "huggingface";
}

// The monitor starts connected, so without the setting only an update() with connected false makes
// this true.
bool HubApi::isOffline() const { return useOfflineMode_ || !networkMonitor_->state().connected; }

fs::path HubApi::localRepoLocation(const Repo& repo) const {
  if (!safeRepoId(repo.id)) throw HubClientError::parseError("Invalid repository id: " + repo.id);
  // Example: a repository "org/m" maps to downloadBase / rawValue(type) / org / m.
  return downloadBase_ / std::string(rawValue(repo.type)) / repo.id;
}

std::vector<std::string> HubApi::localFiles(const fs::path& folder, const std::vector<std::string>& matching) {
  std::vector<std::string> out;
  std::error_code ec;
  // Nothing throws: a missing or unreadable folder leaves ec set and returns an empty list, and an
  // error partway stops the walk with what was collected.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // Example: folder/sub/a.bin gives "sub/a.bin"; fnmatch without FNM_PATHNAME lets "*" cross
    // slashes, so "*.bin" matches it.
    std::string rel = it->path().lexically_relative(folder).generic_string();
    bool keep = matching.empty();
    for (const auto& glob : matching) {
      if (fnmatch(glob.c_str(), rel.c_str(), 0) == 0) {
        keep = true;
        break;
      }
    }
    if (keep) out.push_back(std::move(rel));
  }
  // Sorted so the result does not depend on directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

fs::path HubApi::snapshot(const Repo& repo, std::string_view revision, const std::vector<std::string>& matching,
                          const ProgressHandler& progressHandler) const {
  // An invalid id throws parseError here, before any filesystem access.
  fs::path location = localRepoLocation(repo);
  static const platform::Logger log("hub", "HubApi");
  log.lazy(platform::LogLevel::debug, [&] {
    return "snapshot " + repo.id + "@" + std::string(revision) + " from " + location.string();
  });
  std::error_code ec;
  if (!fs::is_directory(location, ec))
    throw HubClientError::fileNotFound("Repository not available locally: " + repo.id);
  // With no patterns only the folder's existence is checked; revision appears only in the log line
  // and selects no subfolder.
  if (!matching.empty() && localFiles(location, matching).empty())
    throw HubClientError::fileNotFound("No files matching the requested patterns in " + location.string());
  // Reported as done in one step, since nothing is transferred.
  if (progressHandler) progressHandler(1.0);
  return location;
}

}  // namespace hub
