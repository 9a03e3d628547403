#pragma once
// Finding model factories at run time. The runtime does not depend on the
// modules holding the architectures: each module registers a provider under
// its class name ("OrvaneLLM.TrampolineModelFactory") at start-up, and the
// registry's trampolines look the names up on every call. The free functions
// load with whichever factory succeeds first.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Downloader.h"
#include "Libraries/OrvaneCommon/ModelFactory.h"

namespace orvane {

// An architecture module's factory provider; may yield no factory.
class ModelFactoryTrampoline {
 public:
  virtual ~ModelFactoryTrampoline() = default;
  virtual std::shared_ptr<ModelFactory> modelFactory() const = 0;
};

// The table of providers by class name (thread-safe). Registering a name again
// replaces its provider; a null provider removes it.
void registerModelFactoryProvider(const std::string& className, std::shared_ptr<const ModelFactoryTrampoline> provider);
std::shared_ptr<const ModelFactoryTrampoline> modelFactoryProvider(const std::string& className);

inline constexpr const char* kVLMTrampolineClassName = "OrvaneVLM.TrampolineModelFactory";
inline constexpr const char* kLLMTrampolineClassName = "OrvaneLLM.TrampolineModelFactory";

class ModelFactoryRegistry {
 public:
  using Trampoline = std::function<std::shared_ptr<ModelFactory>()>;

  // Starts with two trampolines: the providers named "OrvaneVLM.TrampolineModelFactory"
  // and "OrvaneLLM.TrampolineModelFactory", in that order.
  ModelFactoryRegistry();
  ModelFactoryRegistry(const ModelFactoryRegistry&) = delete;
  ModelFactoryRegistry& operator=(const ModelFactoryRegistry&) = delete;

  static ModelFactoryRegistry& shared();

  // Appended after the others. A trampoline runs under the registry's lock and
  // must not call back into it.
  void addTrampoline(Trampoline trampoline);
  // Asks every trampoline in order, anew on each call; those yielding nothing are skipped.
  std::vector<std::shared_ptr<ModelFactory>> modelFactories() const;

 private:
  mutable std::mutex lock_;
  std::vector<Trampoline> trampolines_;
};

// Each asks the registry's factories in order; the first success is the
// result, and when all fail the last one's error is thrown. Without any
// factory: ModelFactoryError::noModelFactoryAvailable. No lock is held while
// a factory loads.
ModelContext loadModel(Downloader& downloader, TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest = false,
                       const ProgressHandler& progressHandler = ModelFactory::ignoreProgress(),
                       ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
std::shared_ptr<ModelContainer> loadModelContainer(
    Downloader& downloader, TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
    bool useLatest = false, const ProgressHandler& progressHandler = ModelFactory::ignoreProgress(),
    ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
// A repository id and revision, every other configuration field at its default.
ModelContext loadModel(Downloader& downloader, TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest = false,
                       const ProgressHandler& progressHandler = ModelFactory::ignoreProgress(),
                       ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
std::shared_ptr<ModelContainer> loadModelContainer(
    Downloader& downloader, TokenizerLoader& tokenizerLoader, const std::string& id, const std::string& revision,
    bool useLatest = false, const ProgressHandler& progressHandler = ModelFactory::ignoreProgress(),
    ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
// A model directory.
ModelContext loadModel(const std::filesystem::path& directory, TokenizerLoader& tokenizerLoader,
                       ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());
std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   TokenizerLoader& tokenizerLoader,
                                                   ModelFactoryRegistry& registry = ModelFactoryRegistry::shared());

}  // namespace orvane
