#pragma once
// Turns a hub repository id into a verified local folder: a flat snapshot
// under <hub cache>/sonarel/<namespace>_<name>, with a manifest of the commit
// and the files fetched, checked on every call before it is handed out.
// Calls for one snapshot folder are serialised, within the process and
// across processes.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Sources/Hub/HubClient.h"
#include "Sources/Hub/Repo.h"

namespace sonarel {

class ModelUtilsError : public std::exception {
 public:
  enum class Kind { incompleteDownload, missingFileListing, missingFiles, invalidFilePath };

  static ModelUtilsError incompleteDownload(std::string repository);
  static ModelUtilsError missingFileListing(std::string repository);
  static ModelUtilsError missingFiles(std::string repository, std::vector<std::string> paths);
  static ModelUtilsError invalidFilePath(std::string path);

  Kind kind() const { return kind_; }
  const std::string& repository() const { return repository_; }  // the path for invalidFilePath
  const std::vector<std::string>& paths() const { return paths_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ModelUtilsError(Kind kind, std::string repository, std::vector<std::string> paths, std::string description)
      : kind_(kind), repository_(std::move(repository)), paths_(std::move(paths)), description_(std::move(description)) {}
  Kind kind_;
  std::string repository_;
  std::vector<std::string> paths_;
  std::string description_;
};

struct ModelUtils {
  using ProgressHandler = hub::HubClient::ProgressHandler;

  // Makes a hub client (the token as bearer token when given and not empty,
  // else the client's own rules) and resolves with it.
  static std::filesystem::path resolveOrDownloadModel(const hub::Repo& repoID, const std::string& requiredExtension,
                                                      const std::vector<std::string>& additionalMatchingPatterns,
                                                      const std::optional<std::string>& hfToken,
                                                      const hub::HubCache& cache);

  // The resolution with a ready client. The handler is called after every file,
  // one call at a time, from the download threads; without one, progress is logged
  // as "<done>/<total> files".
  static std::filesystem::path resolveOrDownloadModel(const hub::HubClient& client, const hub::HubCache& cache,
                                                      const hub::Repo& repoID, const std::string& requiredExtension,
                                                      const std::vector<std::string>& additionalMatchingPatterns,
                                                      const ProgressHandler& progressHandler = {});

  // "model_type", "architecture" or "model_version" of the configuration, else
  // "pocket_tts" for a flow_lm/mimi configuration, else the lower-cased first
  // dash-separated part of the repository name.
  static std::optional<std::string> resolveModelType(const hub::Repo& repoID, const std::optional<std::string>& hfToken,
                                                     const hub::HubCache& cache);

  // config.json of the snapshot folder when there, else fetched into the client's cache.
  static std::filesystem::path resolveModelConfig(const hub::Repo& repoID, const std::optional<std::string>& hfToken,
                                                  const hub::HubCache& cache);

  // <cache root>/sonarel/<id with "/" replaced by "_">.
  static std::filesystem::path snapshotFolder(const hub::HubCache& cache, const hub::Repo& repoID);

  static constexpr const char* manifestFileName = ".sonarel-snapshot.json";
  // Present while a download into the folder has not been verified.
  static constexpr const char* pendingFileName = ".sonarel-pending";
};

}  // namespace sonarel
