#pragma once
// The interface of a factory for one kind of model. A factory supplies its
// catalogue, its load step and its wrapping; resolving a configuration into
// local directories and the order of the steps are shared here. A factory
// keeps nothing per load: every call resolves and loads anew.

#include <filesystem>
#include <memory>
#include <utility>

#include "Libraries/OrvaneCommon/Downloader.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/Registries/AbstractModelRegistry.h"

namespace orvane {

class ModelContainer;

template <class Context, class Container>
class GenericModelFactory {
 public:
  using ContextType = Context;
  using ContainerType = Container;

  virtual ~GenericModelFactory() = default;

  // The catalogue of known configurations.
  virtual const AbstractModelRegistry& modelRegistry() const = 0;
  // The kind-specific load step.
  virtual ContextType _load(const ResolvedModelConfiguration& configuration, TokenizerLoader& tokenizerLoader) = 0;
  virtual std::shared_ptr<ContainerType> _wrap(ContextType context) = 0;

  ModelConfiguration configuration(const std::string& id) const { return modelRegistry().configuration(id); }
  bool contains(const std::string& id) const { return modelRegistry().contains(id); }

  // Resolve (the downloader is asked only for what is not a local
  // directory), then the load step. Errors of the failing step pass unchanged.
  ContextType load(Downloader& downloader, TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
                   bool useLatest, const ProgressHandler& progressHandler) {
    return _load(resolve(configuration, downloader, useLatest, progressHandler), tokenizerLoader);
  }
  // Resolve, load, wrap; without a progress callback progress goes nowhere.
  std::shared_ptr<ContainerType> loadContainer(Downloader& downloader, TokenizerLoader& tokenizerLoader,
                                               const ModelConfiguration& configuration, bool useLatest = false,
                                               const ProgressHandler& progressHandler = ignoreProgress()) {
    return _wrap(load(downloader, tokenizerLoader, configuration, useLatest, progressHandler));
  }
  // A bare directory: no configuration, no downloader.
  ContextType load(const std::filesystem::path& directory, TokenizerLoader& tokenizerLoader) {
    return _load(ResolvedModelConfiguration(directory), tokenizerLoader);
  }
  std::shared_ptr<ContainerType> loadContainer(const std::filesystem::path& directory,
                                               TokenizerLoader& tokenizerLoader) {
    return _wrap(load(directory, tokenizerLoader));
  }

  static const ProgressHandler& ignoreProgress() {
    static const ProgressHandler ignore = [](const Progress&) {};
    return ignore;
  }
};

// The factories the registry serves: they produce a ModelContext and wrap it,
// by default, into a new ModelContainer (unlocked, no waiters).
class ModelFactory : public GenericModelFactory<ModelContext, ModelContainer> {
 public:
  std::shared_ptr<ModelContainer> _wrap(ModelContext context) override;
};

}  // namespace orvane
