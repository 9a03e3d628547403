/*
 * Turns a model directory into a language model and its context. describe reads a size-capped
 * config.json, decodes the base configuration, and has the type registry build the model from the
 * same text. It then settles the end ids, stop strings, tool-call format and reasoning config.
 * _load runs describe, loads the weights while a task loads the tokenizer, picks a message
 * generator and assembles the ModelContext. The shared registries and factory are function statics
 * made on first use, and the provider registers during static initialisation.
 */
#include "Libraries/OrvaneLLM/LLMModelFactory.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "Libraries/OrvaneCommon/Chat/ChatConventionsRegistry.h"
#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/GenerationConfigFile.h"
#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/Tool/TokenizerToolCallConfiguration.h"
#include "Libraries/OrvaneLLM/LLMModel.h"
#include "Libraries/OrvaneLLM/LLMRegistry.h"
#include "Libraries/OrvaneLLM/LLMUserInputProcessor.h"
#include "Libraries/OrvaneLLM/Models/FamilyRows.h"
#include "Platform/Concurrency/Task.h"

namespace orvane {

namespace {

constexpr const char* kConfigFileName = "config.json";
constexpr const char* kGenerationConfigFileName = "generation_config.json";
// Configuration files are a few kilobytes; a larger one is not a configuration.
constexpr std::uintmax_t kMaxConfigurationBytes = std::uintmax_t{64} << 20;

// The whole file; throws std::system_error naming the path.
std::string readConfigurationFile(const std::filesystem::path& url) {
  // The error_code overloads let each filesystem failure be rethrown as a system_error that names
  // the path.
  std::error_code ec;
  // A directory is reported as is_a_directory here instead of by whatever error file_size would
  // give for it.
  if (std::filesystem::is_directory(url, ec))
    throw std::system_error(std::make_error_code(std::errc::is_a_directory), "Cannot read '" + url.string() + "'");
  const auto size = std::filesystem::file_size(url, ec);
  if (ec) throw std::system_error(ec, "Cannot read '" + url.string() + "'");
  // The cap is checked before a buffer of the file's size is allocated.
  if (size > kMaxConfigurationBytes)
    throw std::system_error(std::make_error_code(std::errc::file_too_large),
                            "Cannot read '" + url.string() + "': larger than 64 MiB");
  std::ifstream in(url, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot open '" + url.string() + "'");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // If the file shrank after file_size, fewer bytes arrive and the read fails as io_error rather
  // than returning padding.
  if (in.gcount() != static_cast<std::streamsize>(text.size()))
    throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot read '" + url.string() + "'");
  return text;
}

// A missing, unreadable or malformed file gives none, silently.
std::optional<GenerationConfigFile> readGenerationConfig(const std::filesystem::path& directory) {
  try {
    // Every exception is swallowed, decoding errors as well as read errors.
    return GenerationConfigFile::decode(readConfigurationFile(directory / kGenerationConfigFileName));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::set<std::int64_t> idSet(const IntOrIntArray& ids) {
  // Duplicate ids collapse, and the set keeps them in ascending order.
  return std::set<std::int64_t>(ids.values.begin(), ids.values.end());
}

// Path equality, ignoring a trailing separator and "." components.
bool sameDirectory(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Comparison is lexical only: "m/x/" becomes "m/x" by dropping the empty filename, and "m/./x"
  // normalises to "m/x". A symlink and its target, or a relative and an absolute spelling of one
  // folder, still compare unequal.
  auto normal = [](const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

template <class T>
std::shared_ptr<T> unowned(T& object) {
  // The aliasing constructor with an empty owner gives a pointer that owns nothing and never
  // deletes the object. This is sound only for objects that outlive every copy, such as the
  // function-static registries below.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

ModelTypeRegistry<LanguageModel>& LLMTypeRegistry::shared() {
  // The function-static registry is built once, even under concurrent first calls, from the rows
  // of every family added here.
  static ModelTypeRegistry<LanguageModel> registry([] {
    FamilyRows rows;
    addLlamaFamilyRows(rows);
    addQwenFamilyRows(rows);
    addDenseFamilyRows(rows);
    return rows;
  }());
  return registry;
}

LLMModelFactory::LLMModelFactory(std::shared_ptr<TypeRegistry> typeRegistry,
                                 std::shared_ptr<AbstractModelRegistry> modelRegistry,
                                 std::shared_ptr<ChatConventionsRegistry> conventionsRegistry)
    : typeRegistry_(std::move(typeRegistry)),
      modelRegistry_(std::move(modelRegistry)),
      conventionsRegistry_(std::move(conventionsRegistry)) {}

const std::shared_ptr<LLMModelFactory>& LLMModelFactory::shared() {
  static const std::shared_ptr<LLMModelFactory> factory = [] {
    auto types = unowned(LLMTypeRegistry::shared());
    // The explicit template argument gives the catalogue the AbstractModelRegistry pointer type
    // that the constructor takes.
    auto catalogue = unowned<AbstractModelRegistry>(LLMRegistry::shared());
    auto conventions = unowned(ChatConventionsRegistry::shared());
    return std::make_shared<LLMModelFactory>(std::move(types), std::move(catalogue), std::move(conventions));
  }();
  return factory;
}

LLMModelDescription LLMModelFactory::describe(const ResolvedModelConfiguration& configuration) const {
  std::string text;
  try {
    // Read failures become a ModelFactoryError naming config.json and the configuration.
    text = readConfigurationFile(configuration.modelDirectory / kConfigFileName);
  } catch (const std::exception& error) {
    throw ModelFactoryError::configurationFileError(kConfigFileName, configuration.name, error);
  }

  LLMModelDescription description;
  try {
    // Only DecodingError is rewrapped; any other exception passes unchanged.
    description.baseConfiguration = BaseConfiguration::decode(text);
  } catch (const DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(kConfigFileName, configuration.name, error);
  }
  const std::string& modelType = description.baseConfiguration.modelType;

  try {
    // The family decodes the same text again for its own parameters; a null result means no row
    // matched the model type.
    description.model = typeRegistry_->createModel(text, modelType);
  } catch (const DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(kConfigFileName, configuration.name, error);
  }
  if (!description.model) throw ModelFactoryError::unsupportedModelType(modelType);
  const LanguageModel& model = *description.model;

  // generation_config.json's ids replace config.json's; they are not merged.
  // An empty list names no ids and replaces nothing: a model without end ids
  // would only ever stop at the token limit.
  description.eosTokenIds = description.baseConfiguration.effectiveEOSTokenIds();
  description.stopStrings = configuration.stopStrings;
  if (auto generation = readGenerationConfig(configuration.modelDirectory)) {
    // For example, config.json ids {2} with generation ids [] stay {2}, while generation ids [1,
    // 107] give {1, 107}.
    if (generation->eosTokenIds && !generation->eosTokenIds->values.empty())
      description.eosTokenIds = idSet(*generation->eosTokenIds);
    // Stop strings are united even when the ids were not replaced.
    description.stopStrings.insert(generation->stopStrings.begin(), generation->stopStrings.end());
  }

  // First answer wins: the configuration, the conventions registry, then the
  // tokenizer folder (tool calls) or the model itself.
  description.toolCallFormat = configuration.toolCallFormat;
  // The conventions registry is asked by configuration name and model type only when the
  // configuration set no format.
  if (!description.toolCallFormat)
    description.toolCallFormat = conventionsRegistry_->toolCallFormat(configuration.name, modelType);
  if (!description.toolCallFormat)
    description.toolCallFormat =
        resolvedToolCallFormat(configuration.tokenizerDirectory.string(), model.toolCallFormat());

  description.reasoningConfig = configuration.reasoningConfig;
  if (!description.reasoningConfig)
    description.reasoningConfig = conventionsRegistry_->reasoningConfig(configuration.name, modelType);
  if (!description.reasoningConfig) description.reasoningConfig = model.reasoningConfig();
  return description;
}

ModelContext LLMModelFactory::_load(const ResolvedModelConfiguration& configuration,
                                    TokenizerLoader& tokenizerLoader) {
  LLMModelDescription description = describe(configuration);

  // The tokenizer loads while the weights do; the task is always awaited
  // before this frame ends, so the loader may be borrowed.
  auto tokenizerTask = platform::Task<std::shared_ptr<Tokenizer>>::run(
      [&tokenizerLoader, directory = configuration.tokenizerDirectory] { return tokenizerLoader.load(directory); });
  try {
    loadWeights(configuration.modelDirectory, *description.model, std::nullopt,
                description.baseConfiguration.perLayerQuantization(), configuration.weightFileSelection);
  } catch (...) {
    // Waiting after cancelling ensures the task no longer touches the borrowed loader before the
    // frame unwinds with the weight error.
    tokenizerTask.cancel();
    tokenizerTask.wait();
    throw;
  }
  // The tokenizer result is taken only after the weights have loaded.
  std::shared_ptr<Tokenizer> tokenizer = tokenizerTask.value();
  if (!tokenizer)
    throw std::logic_error("The tokenizer loader gave no tokenizer for '" + configuration.tokenizerDirectory.string() +
                           "'.");

  // The configuration's generator wins; otherwise an LLMModel chooses from the loaded tokenizer;
  // otherwise the default is used.
  std::shared_ptr<const MessageGenerator> generator = configuration.messageGenerator;
  if (!generator)
    if (const auto* llm = dynamic_cast<const LLMModel*>(description.model.get()))
      generator = llm->messageGenerator(*tokenizer);
  if (!generator) generator = std::make_shared<DefaultMessageGenerator>();

  ModelConfigurationSettings settings;
  // A tokenizer source is recorded only when the tokenizer lives outside the model directory.
  if (!sameDirectory(configuration.tokenizerDirectory, configuration.modelDirectory))
    settings.tokenizerSource = TokenizerSource::directory(configuration.tokenizerDirectory);
  settings.defaultPrompt = configuration.defaultPrompt;
  settings.extraEOSTokens = configuration.extraEOSTokens;
  settings.stopStrings = std::move(description.stopStrings);
  settings.eosTokenIds = std::move(description.eosTokenIds);
  settings.toolCallFormat = description.toolCallFormat;
  settings.reasoningConfig = std::move(description.reasoningConfig);
  // The settings keep the configuration's own generator, possibly null; the resolved one goes only
  // to the input processor.
  settings.messageGenerator = configuration.messageGenerator;
  ModelConfiguration output(configuration.modelDirectory, std::move(settings));

  auto processor = std::make_shared<LLMUserInputProcessor>(tokenizer, output, std::move(generator));
  return ModelContext(std::move(output), std::move(description.model), std::move(processor), std::move(tokenizer));
}

// The model is built from the text alone, without weights, just to ask it for adapter metadata.
std::optional<LoRAModelMetadata> LLMModelFactory::loraMetadata(std::string_view configurationData) const {
  const auto base = BaseConfiguration::decode(configurationData);
  const auto model = typeRegistry_->createModel(configurationData, base.modelType);
  if (const auto* lora = dynamic_cast<const LoRAModel*>(model.get())) return lora->loraMetadata();
  return std::nullopt;
}

std::shared_ptr<ModelFactory> TrampolineModelFactory::modelFactory() const { return LLMModelFactory::shared(); }

void TrampolineModelFactory::registerProvider() {
  // call_once makes repeated or concurrent calls register the provider a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    registerModelFactoryProvider(kLLMTrampolineClassName, std::make_shared<const TrampolineModelFactory>());
  });
}

namespace {
// The library announces its factory when the program starts.
[[maybe_unused]] const bool kRegistered = (TrampolineModelFactory::registerProvider(), true);
}  // namespace

}  // namespace orvane
