#pragma once
// Which language model to load and the per-model settings generation needs
// beyond the checkpoint. A model comes from a hub repository (id and revision)
// or a local directory; its tokenizer may come from elsewhere.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "Libraries/OrvaneCommon/MessageGenerator.h"
#include "Libraries/OrvaneCommon/ReasoningConfig.h"
#include "Libraries/OrvaneCommon/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/WeightFileSelection.h"

namespace orvane {

struct ResolvedModelConfiguration;

// Where the tokenizer comes from when it is not the model directory.
struct TokenizerSource {
  struct Id {
    std::string id;
    std::optional<std::string> revision;
    friend bool operator==(const Id&, const Id&) = default;
  };
  struct Directory {
    std::filesystem::path url;
    friend bool operator==(const Directory&, const Directory&) = default;
  };
  std::variant<Id, Directory> value;

  static TokenizerSource id(std::string id, std::optional<std::string> revision = std::nullopt) {
    return {Id{std::move(id), std::move(revision)}};
  }
  static TokenizerSource directory(std::filesystem::path url) { return {Directory{std::move(url)}}; }
  friend bool operator==(const TokenizerSource&, const TokenizerSource&) = default;
};

// parent/last of a directory: /data/models/Qwen3-4B -> models/Qwen3-4B.
std::string directoryConfigurationName(const std::filesystem::path& directory);

// The optional settings of both ModelConfiguration initialisers.
struct ModelConfigurationSettings {
  std::optional<TokenizerSource> tokenizerSource = {};
  std::string defaultPrompt = {};
  std::set<std::string> extraEOSTokens = {};
  std::optional<std::set<std::string>> stopStrings = {};
  std::set<std::int64_t> eosTokenIds = {};
  std::optional<ToolCallFormat> toolCallFormat = {};
  std::optional<ReasoningConfig> reasoningConfig = {};
  std::shared_ptr<MessageGenerator> messageGenerator = {};
};

struct ModelConfiguration {
  struct Identifier {
    struct Id {
      std::string id;
      std::string revision;
      friend bool operator==(const Id&, const Id&) = default;
    };
    struct Directory {
      std::filesystem::path url;
      friend bool operator==(const Directory&, const Directory&) = default;
    };
    std::variant<Id, Directory> value;
    friend bool operator==(const Identifier&, const Identifier&) = default;
  };

  class DirectoryError : public std::exception {
   public:
    enum class Case { unresolvedModelDirectory, unresolvedTokenizerDirectory };
    static DirectoryError unresolvedModelDirectory(const std::string& id);
    static DirectoryError unresolvedTokenizerDirectory(const std::string& id);
    Case kind() const { return case_; }
    const std::string& id() const { return id_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const DirectoryError& a, const DirectoryError& b) {
      return a.case_ == b.case_ && a.id_ == b.id_;
    }

   private:
    DirectoryError(Case c, std::string id, std::string description)
        : case_(c), id_(std::move(id)), description_(std::move(description)) {}
    Case case_;
    std::string id_;
    std::string description_;
  };

  using Settings = ModelConfigurationSettings;


  // A hub repository; revision "main" unless given.
  ModelConfiguration(std::string id, std::string revision = "main", Settings settings = {});
  ModelConfiguration(const char* id, std::string revision = "main", Settings settings = {})
      : ModelConfiguration(std::string(id), std::move(revision), std::move(settings)) {}
  // A local directory: the service's way to name a model.
  explicit ModelConfiguration(std::filesystem::path directory, Settings settings = {});

  Identifier id;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::optional<std::set<std::string>> stopStrings;
  std::set<std::int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;
  std::shared_ptr<MessageGenerator> messageGenerator;

  const std::optional<TokenizerSource>& tokenizerSource() const { return tokenizerSource_; }

  // The repository id, or parent/last for a directory.
  std::string name() const;
  // Throws DirectoryError for a repository id that was not resolved.
  std::filesystem::path modelDirectory() const;
  std::filesystem::path tokenizerDirectory() const;
  // stopStrings when set, else extraEOSTokens.
  std::set<std::string> effectiveStopStrings() const;
  ResolvedModelConfiguration resolved(const std::filesystem::path& modelDirectory,
                                      const std::filesystem::path& tokenizerDirectory) const;

  // Message generators compare by concrete type only.
  friend bool operator==(const ModelConfiguration& a, const ModelConfiguration& b);

 private:
  std::optional<TokenizerSource> tokenizerSource_;
};

}  // namespace orvane
