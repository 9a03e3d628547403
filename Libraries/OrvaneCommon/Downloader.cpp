/*
 * Implements the resolved configuration's constructors, the file patterns for downloads, and
 * resolve. resolve turns a model configuration into local model and tokenizer directories. It
 * downloads only what is named by repository id, uses local directories as they are, and then
 * hands both directories to the configuration's own resolved.
 */
#include "Libraries/OrvaneCommon/Downloader.h"

namespace orvane {

ResolvedModelConfiguration::ResolvedModelConfiguration(
    std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory, std::string name,
    std::string defaultPrompt, std::set<std::string> extraEOSTokens, std::optional<std::set<std::string>> stopStrings,
    std::set<std::int64_t> eosTokenIds, std::optional<ToolCallFormat> toolCallFormat,
    std::optional<ReasoningConfig> reasoningConfig, std::shared_ptr<MessageGenerator> messageGenerator,
    WeightFileSelection weightFileSelection)
    : modelDirectory(std::move(modelDirectory)),
      tokenizerDirectory(std::move(tokenizerDirectory)),
      name(std::move(name)),
      defaultPrompt(std::move(defaultPrompt)),
      extraEOSTokens(std::move(extraEOSTokens)),
      stopStrings(stopStrings ? std::move(*stopStrings) : this->extraEOSTokens),
      eosTokenIds(std::move(eosTokenIds)),
      toolCallFormat(toolCallFormat),
      reasoningConfig(std::move(reasoningConfig)),
      messageGenerator(std::move(messageGenerator)),
      weightFileSelection(weightFileSelection) {}

ResolvedModelConfiguration::ResolvedModelConfiguration(const std::filesystem::path& directory)
    : modelDirectory(directory), tokenizerDirectory(directory), name(directoryConfigurationName(directory)) {}

const std::vector<std::string>& tokenizerDownloadPatterns() {
  static const std::vector<std::string> patterns{"*.json", "*.jinja"};
  return patterns;
}

const std::vector<std::string>& modelDownloadPatterns() {
  // Built once by a lambda: the weight pattern followed by the tokenizer patterns, so a model
  // download also brings the tokenizer files.
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> p{"*.safetensors"};
    p.insert(p.end(), tokenizerDownloadPatterns().begin(), tokenizerDownloadPatterns().end());
    return p;
  }();
  return patterns;
}

ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, Downloader& downloader, bool useLatest,
                                   const ProgressHandler& progressHandler) {
  std::filesystem::path modelDirectory;
  // A local directory is used as is; a repository id is fetched with the model patterns, and the
  // caller's callback receives the progress.
  if (const auto* d = std::get_if<ModelConfiguration::Identifier::Directory>(&configuration.id.value)) {
    modelDirectory = d->url;
  } else {
    const auto& i = std::get<ModelConfiguration::Identifier::Id>(configuration.id.value);
    modelDirectory = downloader.download(i.id, i.revision, modelDownloadPatterns(), useLatest, progressHandler);
  }

  // Without a tokenizer source, the tokenizer is read from the model directory.
  std::filesystem::path tokenizerDirectory = modelDirectory;
  if (const auto& source = configuration.tokenizerSource()) {
    if (const auto* d = std::get_if<TokenizerSource::Directory>(&source->value)) {
      tokenizerDirectory = d->url;
    } else {
      const auto& i = std::get<TokenizerSource::Id>(source->value);
      // Only the model download reports to the caller.
      static const ProgressHandler ignore = [](const Progress&) {};
      // A repository tokenizer source is fetched with the tokenizer patterns only, into a
      // directory separate from the model's.
      tokenizerDirectory = downloader.download(i.id, i.revision, tokenizerDownloadPatterns(), useLatest, ignore);
    }
  }
  // Both directories are final at this point; every other resolved field comes from the
  // configuration itself.
  return configuration.resolved(modelDirectory, tokenizerDirectory);
}

}  // namespace orvane
