/*
 * Resolves a hub repository id to a flat local snapshot folder, reusing the folder when its checks
 * pass and downloading into it otherwise. resolveOrDownloadModel holds a FolderLock for the whole
 * call and reads the manifest. It then runs an ordered chain of checks: folder exists, manifest
 * not foreign, a required file present, no pending marker, config.json valid, and listed sizes
 * match. The chain picks accept, reset or download. A download writes a pending marker, fetches
 * the matching files, verifies them, then writes the manifest atomically and removes the marker.
 * resolveModelConfig and resolveModelType read config.json from the folder or fetch it.
 */
#include "Sources/SonarelCore/ModelUtils.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Value.h"
#include "Platform/JSON/Writer.h"
#include "Platform/Log/Log.h"
#include "Sources/Hub/HubClientError.h"

namespace sonarel {

namespace fs = std::filesystem;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("sonarel", "ModelUtils");
  return logger;
}

// The commit and file listing recorded after a verified download; a file's size is empty when the
// listing gave none.
struct SnapshotManifest {
  std::string revision;
  std::vector<hub::RepoFile> files;
  std::optional<std::string> repository;  // absent in manifests written before it was recorded
};

// Any unreadable, unparsable or malformed manifest yields nullopt, so a damaged manifest is
// treated exactly like an absent one. An entry with a non-string name, or a "size" that is neither
// an integer nor null, rejects the whole manifest. A null or absent size leaves the size unknown.
std::optional<SnapshotManifest> readManifest(const fs::path& path) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto doc = platform::json::parse(platform::json::readFile(path.string()));
    if (!doc.isObject()) return std::nullopt;
    auto revision = doc.find("revision");
    auto files = doc.find("files");
    if (!revision || !revision->isString() || !files || !files->isArray()) return std::nullopt;
    SnapshotManifest m;
    m.revision = std::string(revision->stringValue());
    bool ok = true;
    // The callback cannot stop the iteration: the return below only skips that element, and the ok
    // flag carries the failure out.
    files->forEachElement([&](const platform::json::Value& e) {
      auto name = e.isObject() ? e.find("rfilename") : std::nullopt;
      if (!name || !name->isString()) {
        ok = false;
        return;
      }
      hub::RepoFile f{std::string(name->stringValue()), std::nullopt};
      if (auto size = e.find("size"); size && size->isInteger()) f.size = size->integerValue();
      else if (size && !size->isNull()) ok = false;
      m.files.push_back(std::move(f));
    });
    if (!ok) return std::nullopt;
    if (auto repo = doc.find("repository"); repo && repo->isString()) m.repository = std::string(repo->stringValue());
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes to a sibling "<path>.tmp-<pid>", flushes, fsyncs, then renames over the target, so a
// reader sees either the old file or the complete new one. On any failure the temp file is removed
// and a system_error is thrown, with io_error when no error code was produced.
void writeFileAtomically(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot write " + temp.string());
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fflush runs even after a short write; fsync is skipped only when the flush fails.
  ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && ok;
  // fclose is the first operand, so the handle is closed whatever happened before.
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::io_error), "cannot write " + path.string());
  }
}

// Records the repository argument rather than m.repository. The "size" key is left out when the
// size is unknown, which readManifest reads back as unknown.
void writeManifest(const fs::path& path, const SnapshotManifest& m, const std::string& repository) {
  using platform::json::Value;
  std::vector<Value> files;
  files.reserve(m.files.size());
  for (const auto& f : m.files) {
    std::vector<std::pair<std::string, Value>> entry{{"rfilename", Value(f.rfilename)}};
    if (f.size) entry.emplace_back("size", Value(*f.size));
    files.push_back(Value::object(entry));
  }
  Value doc = Value::object(std::vector<std::pair<std::string, Value>>{
      {"repository", Value(repository)}, {"revision", Value(m.revision)}, {"files", Value::array(files)}});
  writeFileAtomically(path, platform::json::write(doc));
}

// fnmatch with no flags lets "*" cross "/", so "*.json" also matches "sub/config.json".
bool matchesAny(const std::set<std::string>& patterns, const std::string& path) {
  for (const auto& p : patterns)
    if (fnmatch(p.c_str(), path.c_str(), 0) == 0) return true;
  return false;
}

// Empty, absolute, with a backslash, a NUL or a ".." component.
bool invalidPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return true;
  // Checks each "/"-separated component for exactly "..". For "a/../b" the second component
  // matches; "a..b" and a trailing empty component pass.
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// Only entries matching a pattern are checked, and an invalid path throws before it is joined to
// the folder. A file counts as present when it is a regular file whose size equals the recorded
// size, or, with no recorded size, is non-empty. For example, recorded 1000 bytes with 999 on disk
// is listed as missing.
std::vector<std::string> missingFiles(const SnapshotManifest& manifest, const std::set<std::string>& patterns,
                                      const fs::path& modelDir) {
  std::vector<std::string> missing;
  for (const auto& entry : manifest.files) {
    if (!matchesAny(patterns, entry.rfilename)) continue;
    if (invalidPath(entry.rfilename)) throw ModelUtilsError::invalidFilePath(entry.rfilename);
    std::error_code ec;
    fs::path local = modelDir / entry.rfilename;
    bool present = false;
    if (fs::is_regular_file(local, ec)) {
      auto size = fs::file_size(local, ec);
      if (!ec) present = entry.size ? static_cast<std::int64_t>(size) == *entry.size : size > 0;
    }
    if (!present) missing.push_back(entry.rfilename);
  }
  return missing;
}

// A top-level regular file with exactly this extension and a size above 0.
bool hasNonEmptyRequiredFile(const fs::path& modelDir, const std::string& extension) {
  std::error_code ec;
  // A folder that cannot be listed, or an iteration error, counts as lacking the file, which the
  // caller treats as an incomplete cache. Only the top level is scanned.
  fs::directory_iterator it(modelDir, ec), end;
  if (ec) return false;
  // The caller strips any leading dot, so "safetensors" becomes ".safetensors" here.
  std::string wanted = "." + extension;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension().string() != wanted) continue;
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    auto size = it->file_size(e);
    if (!e && size > 0) return true;
  }
  return false;
}

// Removing the snapshot folder also removes its manifest and pending marker. Errors from
// remove_all are ignored. The hub cache's repository directory is removed only when it exists.
void clearCaches(const fs::path& modelDir, const hub::Repo& repo, const hub::HubCache& hubCache) {
  std::error_code ec;
  fs::remove_all(modelDir, ec);
  fs::path repoDir = hubCache.repoDirectory(repo);
  if (fs::exists(repoDir, ec)) {
    log().notice("Clearing Hub cache at: " + repoDir.string());
    hubCache.removeRepository(repo);
  }
}

// Any exception, from reading or from parsing with default options, makes the file count as
// invalid.
bool validJSONFile(const fs::path& path) {
  try {
    platform::json::parse(platform::json::readFile(path.string()), platform::json::ParseOptions{});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Serialises resolutions of one snapshot folder: a mutex per path within the
// process, then flock on a sibling lock file across processes.
class FolderLock {
 public:
  // Callers normalising to the same path share one mutex through the weak_ptr registry while any
  // of them holds it. Expired entries are pruned on every construction.
  explicit FolderLock(const fs::path& modelDir) {
    std::string key = modelDir.lexically_normal().string();
    {
      static std::mutex registryMutex;
      static std::map<std::string, std::weak_ptr<std::mutex>> registry;
      std::lock_guard lock(registryMutex);
      auto& slot = registry[key];
      mutex_ = slot.lock();
      if (!mutex_) {
        mutex_ = std::make_shared<std::mutex>();
        slot = mutex_;
      }
      for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : ++it;
    }
    // The folder mutex is taken after the registry mutex is released, so waiting on one folder
    // does not block callers for other folders.
    held_ = std::unique_lock(*mutex_);
    std::error_code ec;
    // The lock file sits beside the folder, so its parent must exist before open.
    fs::create_directories(modelDir.parent_path(), ec);
    fs::path lockPath = modelDir;
    lockPath += ".lock";
    // If the lock file cannot be opened, only the in-process mutex serialises callers, and no
    // error is raised.
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // flock is retried when a signal interrupts the wait.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // The file lock is released here. held_ is destroyed after this body and before mutex_, since
  // members are destroyed in reverse order, so the mutex is unlocked while still owned.
  ~FolderLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> held_;
  int fd_ = -1;
};

// The token is passed only when present and non-empty; announce controls whether its use is
// logged.
hub::HubClient makeClient(const std::optional<std::string>& hfToken, const hub::HubCache& cache, bool announce) {
  hub::HubClient::Options options;
  options.cacheRoot = cache.root();
  if (hfToken && !hfToken->empty()) {
    if (announce) log().notice("Using HuggingFace token from configuration");
    options.hfToken = hfToken;
  }
  return hub::HubClient(options);
}

// Empty pieces are dropped: "a//b/" split on "/" gives {"a", "b"}, and an empty text gives an
// empty vector.
std::vector<std::string> splitNonEmpty(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Each factory fills the kind, the subject, any paths and the human-readable description returned
// by what().
ModelUtilsError ModelUtilsError::incompleteDownload(std::string repository) {
  std::string d = "Downloaded model '" + repository + "' has missing or zero-byte weight files. " +
                  "The cache has been cleared \u2014 please try again.";
  return {Kind::incompleteDownload, std::move(repository), {}, std::move(d)};
}

ModelUtilsError ModelUtilsError::missingFileListing(std::string repository) {
  std::string d = "The repository '" + repository + "' did not provide a complete file listing.";
  return {Kind::missingFileListing, std::move(repository), {}, std::move(d)};
}

ModelUtilsError ModelUtilsError::missingFiles(std::string repository, std::vector<std::string> paths) {
  std::string joined;
  // Paths are joined with ", " in the order given.
  for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? ", " : "") + paths[i];
  std::string d = "Model '" + repository + "' is missing or has incomplete files: " + joined +
                  ". Connect to the Hub and try again.";
  return {Kind::missingFiles, std::move(repository), std::move(paths), std::move(d)};
}

ModelUtilsError ModelUtilsError::invalidFilePath(std::string path) {
  std::string d = "The repository contains an invalid file path: '" + path + "'.";
  // For this kind the repository field holds the offending path.
  return {Kind::invalidFilePath, std::move(path), {}, std::move(d)};
}

// "org/model" maps to <root>/sonarel/org_model. Distinct ids can map to one folder, which the
// manifest's repository field is used to detect.
fs::path ModelUtils::snapshotFolder(const hub::HubCache& cache, const hub::Repo& repoID) {
  std::string name = repoID.id;
  std::replace(name.begin(), name.end(), '/', '_');
  return cache.root() / "sonarel" / name;
}

fs::path ModelUtils::resolveOrDownloadModel(const hub::Repo& repoID, const std::string& requiredExtension,
                                            const std::vector<std::string>& additionalMatchingPatterns,
                                            const std::optional<std::string>& hfToken, const hub::HubCache& cache) {
  // The resolution runs against client.cache(), the cache the new client was built with from this
  // cache's root.
  hub::HubClient client = makeClient(hfToken, cache, true);
  return resolveOrDownloadModel(client, client.cache(), repoID, requiredExtension, additionalMatchingPatterns);
}

fs::path ModelUtils::resolveOrDownloadModel(const hub::HubClient& client, const hub::HubCache& cache,
                                            const hub::Repo& repoID, const std::string& requiredExtension,
                                            const std::vector<std::string>& additionalMatchingPatterns,
                                            const ProgressHandler& progressHandler) {
  const std::string& repository = repoID.id;
  std::string extension = requiredExtension;
  // ".ext" and "ext" are treated alike.
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  // A name that could leave the cache root is refused before anything is touched.
  if (invalidPath(repository)) throw hub::HubClientError::parseError("Invalid repository id: " + repository);
  fs::path modelDir = snapshotFolder(cache, repoID);
  // Patterns are the defaults plus the caller's extras. These same patterns select which listed
  // files are verified and downloaded.
  const std::set<std::string> defaults = {"*." + extension, "*.safetensors", "*.json", "*.txt", "*.wav"};
  std::set<std::string> patterns = defaults;
  patterns.insert(additionalMatchingPatterns.begin(), additionalMatchingPatterns.end());
  fs::path manifestPath = modelDir / manifestFileName;
  fs::path pendingPath = modelDir / pendingFileName;

  // Held until return or throw, covering the checks, the download and the verification.
  FolderLock lock(modelDir);

  std::optional<SnapshotManifest> manifest = readManifest(manifestPath);
  // A manifest without a repository field is assumed to belong to this repository.
  bool foreign = manifest && manifest->repository && *manifest->repository != repository;
  if (foreign) manifest.reset();

  enum class Next { accept, reset, download };
  bool refresh = false;
  Next next = Next::reset;
  std::error_code ec;
  // Reuses the kept manifest, and so its revision, when a matching file is absent or has the wrong
  // size.
  auto byManifest = [&] {
    return missingFiles(*manifest, patterns, modelDir).empty() ? Next::accept : Next::download;
  };
  // The order of these checks decides which condition wins when several hold.
  if (!fs::exists(modelDir, ec)) {
    next = Next::reset;
  } else if (foreign) {
    // Two ids can share a folder name ("a_b/c" and "a/b_c"): the files are not ours.
    log().notice("Cached snapshot belongs to another repository, clearing cache...");
    clearCaches(modelDir, repoID, cache);
    next = Next::reset;
  } else if (!hasNonEmptyRequiredFile(modelDir, extension)) {
    log().notice("Cached model appears incomplete, clearing cache...");
    clearCaches(modelDir, repoID, cache);
    next = Next::reset;
  } else if (!manifest && fs::exists(pendingPath, ec)) {
    // A download that never reached verification: refresh it.
    log().notice("Cached model download did not finish, refreshing...");
    next = Next::reset;
  } else if (!fs::exists(modelDir / "config.json", ec)) {
    // Without config.json, only a manifest can vouch for the folder.
    next = manifest ? byManifest() : Next::reset;
  } else if (!validJSONFile(modelDir / "config.json")) {
    log().notice("Cached config.json is invalid, clearing cache...");
    clearCaches(modelDir, repoID, cache);
    next = Next::reset;
  } else if (manifest) {
    next = byManifest();
  } else {
    // With no manifest but a valid config.json, the folder is accepted only when the extra
    // patterns add nothing beyond the defaults. Otherwise the download is pinned to the cache's
    // resolved "main" revision.
    bool onlyDefaults = std::all_of(additionalMatchingPatterns.begin(), additionalMatchingPatterns.end(),
                                    [&](const std::string& p) { return defaults.count(p) > 0; });
    if (onlyDefaults) {
      next = Next::accept;
    } else {
      refresh = true;
      next = Next::download;
    }
  }

  if (next == Next::accept) {
    log().notice("Using cached model at: " + modelDir.string());
    return modelDir;
  }
  // A reset discards the manifest so the listing is fetched afresh; files already in the folder
  // are not deleted here.
  if (next == Next::reset) {
    fs::remove(manifestPath, ec);
    manifest.reset();
    refresh = false;
  }

  // This overload throws on failure.
  fs::create_directories(modelDir);

  if (!manifest) {
    std::string revision = "main";
    if (refresh) revision = cache.resolveRevision(repoID, "main").value_or("main");
    hub::ModelInfo info = client.modelInfo(repoID, revision, true);
    // Without a commit sha and a file list, nothing could be verified afterwards, so the call
    // fails.
    if (!info.sha || !info.siblings) throw ModelUtilsError::missingFileListing(repository);
    manifest = SnapshotManifest{*info.sha, std::move(*info.siblings), repository};
  }
  // Rejects a listing with an unsafe path before any download writes into the folder.
  missingFiles(*manifest, patterns, modelDir);  // only its invalid-path error matters here

  // If the process dies before the manifest is written, the next call without a manifest sees this
  // marker and refreshes.
  writeFileAtomically(pendingPath, repository + "\n");
  log().notice("Downloading model " + repository + "...");
  hub::HubClient::ProgressHandler progress = progressHandler;
  if (!progress) {
    progress = [](const hub::DownloadProgress& p) {
      log().notice(std::to_string(p.completedFiles) + "/" + std::to_string(p.totalFiles) + " files");
    };
  }
  client.snapshot(repoID, modelDir, manifest->revision, std::vector<std::string>(patterns.begin(), patterns.end()),
                  hub::HubClient::defaultMaxConcurrentDownloads, progress);

  // A missing required file clears both caches. Missing or mismatched listed files below only
  // throw, leaving the files and the pending marker in place.
  if (!hasNonEmptyRequiredFile(modelDir, extension)) {
    clearCaches(modelDir, repoID, cache);
    throw ModelUtilsError::incompleteDownload(repository);
  }
  auto missing = missingFiles(*manifest, patterns, modelDir);
  if (!missing.empty()) throw ModelUtilsError::missingFiles(repository, std::move(missing));

  // The manifest is written only after verification, and the marker is removed after it.
  writeManifest(manifestPath, *manifest, repository);
  fs::remove(pendingPath, ec);
  log().notice("Model downloaded to: " + modelDir.string());
  return modelDir;
}

// The local copy is returned without validation and without taking the folder lock; otherwise the
// file is fetched at "main".
fs::path ModelUtils::resolveModelConfig(const hub::Repo& repoID, const std::optional<std::string>& hfToken,
                                        const hub::HubCache& cache) {
  fs::path local = snapshotFolder(cache, repoID) / "config.json";
  std::error_code ec;
  if (fs::exists(local, ec)) return local;
  hub::HubClient client = makeClient(hfToken, cache, false);
  return client.downloadFile(repoID, "config.json", "main");
}

std::optional<std::string> ModelUtils::resolveModelType(const hub::Repo& repoID,
                                                        const std::optional<std::string>& hfToken,
                                                        const hub::HubCache& cache) {
  std::vector<std::string> hint;
  // The fallback hint comes from the last "/" part of the id: "org/Foo-Bar" gives {"Foo", "Bar"}
  // and, at the end, "foo".
  auto nameParts = splitNonEmpty(repoID.id, '/');
  if (!nameParts.empty()) hint = splitNonEmpty(nameParts.back(), '-');
  fs::path config = resolveModelConfig(repoID, hfToken, cache);
  // A read or parse failure propagates as an exception; a non-object document returns nullopt even
  // when a hint exists.
  auto doc = platform::json::parse(platform::json::readFile(config.string()));
  if (!doc.isObject()) return std::nullopt;
  for (const char* key : {"model_type", "architecture", "model_version"})
    if (auto v = doc.find(key); v && v->isString()) return std::string(v->stringValue());
  if (doc.contains("flow_lm") && doc.contains("mimi")) return std::string("pocket_tts");
  if (hint.empty()) return std::nullopt;
  std::string first = hint.front();
  std::transform(first.begin(), first.end(), first.begin(), [](unsigned char c) { return std::tolower(c); });
  return first;
}

}  // namespace sonarel
