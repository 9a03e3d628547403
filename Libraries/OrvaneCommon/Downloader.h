#pragma once
// The two services a caller hands to every load: a downloader that fetches
// repository files (the runtime only says which repository, revision and file
// patterns) and a tokenizer loader; and the resolution of a configuration into
// local directories.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/ModelConfiguration.h"

namespace orvane {

class Tokenizer;

// Download progress as the caller's callback receives it.
struct Progress {
  std::int64_t completedUnitCount = 0;
  std::int64_t totalUnitCount = 0;
  double fractionCompleted() const {
    return totalUnitCount > 0 ? static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount) : 0.0;
  }
};
// Must be safe to call from any thread.
using ProgressHandler = std::function<void(const Progress&)>;

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Fetches the files of `id` at `revision` matching the glob patterns and
  // returns the local directory holding them. `useLatest` is passed through
  // uninterpreted. Failures are the downloader's own errors.
  virtual std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                         const std::vector<std::string>& matching, bool useLatest,
                                         const ProgressHandler& progressHandler) = 0;
};

class TokenizerLoader {
 public:
  virtual ~TokenizerLoader() = default;
  virtual std::shared_ptr<Tokenizer> load(const std::filesystem::path& directory) = 0;
};

struct ResolvedModelConfiguration {
  std::filesystem::path modelDirectory;
  std::filesystem::path tokenizerDirectory;
  std::string name;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::set<std::string> stopStrings;
  std::set<std::int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  std::shared_ptr<MessageGenerator> messageGenerator;
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;

  ResolvedModelConfiguration() = default;
  // Without stop strings, the extra end tokens serve as stop strings.
  ResolvedModelConfiguration(std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory,
                             std::string name, std::string defaultPrompt, std::set<std::string> extraEOSTokens,
                             std::optional<std::set<std::string>> stopStrings, std::set<std::int64_t> eosTokenIds,
                             std::optional<ToolCallFormat> toolCallFormat,
                             std::optional<ReasoningConfig> reasoningConfig,
                             std::shared_ptr<MessageGenerator> messageGenerator,
                             WeightFileSelection weightFileSelection);
  // A bare local directory: both directories are it; named parent/last.
  explicit ResolvedModelConfiguration(const std::filesystem::path& directory);
};

// "*.json", "*.jinja"
const std::vector<std::string>& tokenizerDownloadPatterns();
// "*.safetensors", "*.json", "*.jinja"
const std::vector<std::string>& modelDownloadPatterns();

// Resolves the model directory (downloading a repository id with the model
// patterns and the caller's callback), then the tokenizer directory (a
// repository source is downloaded with the tokenizer patterns and a callback
// that does nothing). A directory configuration without a tokenizer source
// never calls the downloader. Downloader errors pass through unchanged.
ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, Downloader& downloader, bool useLatest,
                                   const ProgressHandler& progressHandler);

}  // namespace orvane
