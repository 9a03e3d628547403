/*
 * Implements ModelConfiguration. Two constructors store the identifier and tokenizer source and
 * copy the remaining settings through one helper. The directory accessors turn the identifier into
 * a local path, or throw DirectoryError when a hub id was never resolved. resolved() snapshots the
 * settings into a ResolvedModelConfiguration, and equality compares every field, the message
 * generator by dynamic type only.
 */
#include "Libraries/OrvaneCommon/ModelConfiguration.h"

#include <typeinfo>

#include "Libraries/OrvaneCommon/Downloader.h"

namespace orvane {

// A trailing slash is dropped first: "/data/models/Qwen3-4B/" gives "models/Qwen3-4B". A bare
// relative "foo" has an empty parent and gives "/foo".
std::string directoryConfigurationName(const std::filesystem::path& directory) {
  std::filesystem::path p = directory.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.parent_path().filename().string() + "/" + p.filename().string();
}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedModelDirectory(const std::string& id) {
  return {Case::unresolvedModelDirectory, id,
          "Model configuration '" + id + "' has not been resolved to a local directory."};
}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedTokenizerDirectory(
    const std::string& id) {
  return {Case::unresolvedTokenizerDirectory, id,
          "Tokenizer source '" + id + "' has not been resolved to a local directory."};
}

namespace {
// The tokenizer source is taken in the initializer list; weightFileSelection is not among the
// settings and keeps its default of automatic.
void apply(ModelConfiguration& c, ModelConfiguration::Settings& s) {
  c.defaultPrompt = std::move(s.defaultPrompt);
  c.extraEOSTokens = std::move(s.extraEOSTokens);
  c.stopStrings = std::move(s.stopStrings);
  c.eosTokenIds = std::move(s.eosTokenIds);
  c.toolCallFormat = s.toolCallFormat;
  c.reasoningConfig = std::move(s.reasoningConfig);
  c.messageGenerator = std::move(s.messageGenerator);
}
}  // namespace

ModelConfiguration::ModelConfiguration(std::string id, std::string revision, Settings settings)
    : id{Identifier::Id{std::move(id), std::move(revision)}}, tokenizerSource_(std::move(settings.tokenizerSource)) {
  // settings is a by-value parameter, so moving out of it empties only this local copy.
  apply(*this, settings);
}

ModelConfiguration::ModelConfiguration(std::filesystem::path directory, Settings settings)
    : id{Identifier::Directory{std::move(directory)}}, tokenizerSource_(std::move(settings.tokenizerSource)) {
  apply(*this, settings);
}

std::string ModelConfiguration::name() const {
  if (const auto* i = std::get_if<Identifier::Id>(&id.value)) return i->id;
  return directoryConfigurationName(std::get<Identifier::Directory>(id.value).url);
}

std::filesystem::path ModelConfiguration::modelDirectory() const {
  // A hub identifier carries no path, so asking for its directory before resolution is an error.
  if (const auto* i = std::get_if<Identifier::Id>(&id.value)) throw DirectoryError::unresolvedModelDirectory(i->id);
  return std::get<Identifier::Directory>(id.value).url;
}

// Without a separate source, the model directory is used, so an unresolved hub id throws the
// model-directory error here too.
std::filesystem::path ModelConfiguration::tokenizerDirectory() const {
  if (tokenizerSource_) {
    if (const auto* d = std::get_if<TokenizerSource::Directory>(&tokenizerSource_->value)) return d->url;
    throw DirectoryError::unresolvedTokenizerDirectory(std::get<TokenizerSource::Id>(tokenizerSource_->value).id);
  }
  return modelDirectory();
}

std::set<std::string> ModelConfiguration::effectiveStopStrings() const {
  // A set stopStrings wins even when it is empty.
  return stopStrings ? *stopStrings : extraEOSTokens;
}

ResolvedModelConfiguration ModelConfiguration::resolved(const std::filesystem::path& modelDir,
                                                        const std::filesystem::path& tokenizerDir) const {
  // The directories come from the caller, not from the identifier, while the name still comes from
  // the identifier.
  return ResolvedModelConfiguration(modelDir, tokenizerDir, name(), defaultPrompt, extraEOSTokens,
                                    effectiveStopStrings(), eosTokenIds, toolCallFormat, reasoningConfig,
                                    messageGenerator, weightFileSelection);
}

bool operator==(const ModelConfiguration& a, const ModelConfiguration& b) {
  if (!(a.id == b.id) || a.tokenizerSource_ != b.tokenizerSource_ || a.defaultPrompt != b.defaultPrompt ||
      a.extraEOSTokens != b.extraEOSTokens || a.stopStrings != b.stopStrings || a.eosTokenIds != b.eosTokenIds ||
      a.toolCallFormat != b.toolCallFormat || a.reasoningConfig != b.reasoningConfig ||
      a.weightFileSelection != b.weightFileSelection) {
    return false;
  }
  // Two missing generators compare equal; one missing and one present compare unequal.
  if (!a.messageGenerator || !b.messageGenerator) return !a.messageGenerator && !b.messageGenerator;
  const MessageGenerator& x = *a.messageGenerator;
  const MessageGenerator& y = *b.messageGenerator;
  // typeid on references gives the dynamic type, so two generators of the same class with
  // different state compare equal.
  return typeid(x) == typeid(y);
}

}  // namespace orvane
