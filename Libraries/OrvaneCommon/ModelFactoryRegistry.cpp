/*
 * Keeps a process-wide table of architecture providers and turns it into factories for the loading
 * functions. Each registry trampoline looks its provider's name up in the table on every call. A
 * module registered after the registry was built is therefore still found, and an unregistered one
 * drops out. modelFactories takes a snapshot of the factories under the registry lock, and
 * firstSuccessful then runs the load on each factory in turn with no lock held. A trampoline's
 * lookup takes the table lock while the registry lock is held.
 */
#include "Libraries/OrvaneCommon/ModelFactoryRegistry.h"

#include <exception>
#include <unordered_map>

#include "Libraries/OrvaneCommon/ModelContainer.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"

namespace orvane {

namespace {

// The mutex guards the map. Providers are held by shared_ptr so that a lookup can hand one out and
// then release the lock.
struct ProviderTable {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const ModelFactoryTrampoline>> providers;
};

// A function-local static is built on first use, so a module that registers during its own static
// initialization finds the table ready whatever the initialization order.
ProviderTable& providerTable() {
  static ProviderTable table;
  return table;
}

ModelFactoryRegistry::Trampoline providerTrampoline(std::string className) {
  return [className = std::move(className)]() -> std::shared_ptr<ModelFactory> {
    // modelFactoryProvider returns its own copy of the pointer. The table lock is therefore
    // already released when modelFactory runs, and the provider stays alive even if it is
    // unregistered meanwhile.
    const auto provider = modelFactoryProvider(className);
    return provider ? provider->modelFactory() : nullptr;
  };
}

template <class Result, class Op>
Result firstSuccessful(ModelFactoryRegistry& registry, Op&& op) {
  // The snapshot is taken under the registry lock; the loads below run after that lock is
  // released.
  const auto factories = registry.modelFactories();
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  std::exception_ptr lastError;
  for (const auto& factory : factories) {
    try {
      return op(*factory);
    } catch (...) {
      // Each failure overwrites the previous one. With the default VLM-then-LLM order, if VLM
      // throws and LLM succeeds, the LLM result is returned and the VLM error is lost. If both
      // throw, the LLM error propagates.
      lastError = std::current_exception();
    }
  }
  // The list was non-empty and every op threw, so lastError has been set.
  std::rethrow_exception(lastError);
}

ModelConfiguration repositoryConfiguration(const std::string& id, const std::string& revision) {
  return ModelConfiguration(id, revision);
}

}  // namespace

void registerModelFactoryProvider(const std::string& className,
                                  std::shared_ptr<const ModelFactoryTrampoline> provider) {
  auto& table = providerTable();
  std::lock_guard lock(table.lock);
  // Erasing a name that is not registered does nothing.
  if (provider) table.providers.insert_or_assign(className, std::move(provider));
  else table.providers.erase(className);
}

std::shared_ptr<const ModelFactoryTrampoline> modelFactoryProvider(const std::string& className) {
  auto& table = providerTable();
  std::lock_guard lock(table.lock);
  auto it = table.providers.find(className);
  // Returns a copy, so the caller's pointer is unaffected by later registrations under the same
  // name.
  return it == table.providers.end() ? nullptr : it->second;
}

ModelFactoryRegistry::ModelFactoryRegistry() {
  // The order sets priority in firstSuccessful: the vision-language provider is tried before the
  // text-only one. No lock is needed here because the object is not yet shared.
  trampolines_.push_back(providerTrampoline(kVLMTrampolineClassName));
  trampolines_.push_back(providerTrampoline(kLLMTrampolineClassName));
}

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls get the
  // same registry.
  static ModelFactoryRegistry registry;
  return registry;
}

void ModelFactoryRegistry::addTrampoline(Trampoline trampoline) {
  std::lock_guard lock(lock_);
  // Locked because modelFactories iterates trampolines_ under the same mutex.
  trampolines_.push_back(std::move(trampoline));
}

std::vector<std::shared_ptr<ModelFactory>> ModelFactoryRegistry::modelFactories() const {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<ModelFactory>> factories;
  for (const auto& trampoline : trampolines_)
    if (auto factory = trampoline()) factories.push_back(std::move(factory));
  return factories;
}

ModelContext loadModel(Downloader& downloader, TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest,
                       const ProgressHandler& progressHandler, ModelFactoryRegistry& registry) {
  return firstSuccessful<ModelContext>(registry, [&](ModelFactory& factory) {
    return factory.load(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

std::shared_ptr<ModelContainer> loadModelContainer(Downloader& downloader, TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration, bool useLatest,
                                                   const ProgressHandler& progressHandler,
                                                   ModelFactoryRegistry& registry) {
  return firstSuccessful<std::shared_ptr<ModelContainer>>(registry, [&](ModelFactory& factory) {
    return factory.loadContainer(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

ModelContext loadModel(Downloader& downloader, TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest, const ProgressHandler& progressHandler,
                       ModelFactoryRegistry& registry) {
  // Delegates to the configuration overload, so the same first-success rule applies.
  return loadModel(downloader, tokenizerLoader, repositoryConfiguration(id, revision), useLatest, progressHandler,
                   registry);
}

std::shared_ptr<ModelContainer> loadModelContainer(Downloader& downloader, TokenizerLoader& tokenizerLoader,
                                                   const std::string& id, const std::string& revision,
                                                   bool useLatest, const ProgressHandler& progressHandler,
                                                   ModelFactoryRegistry& registry) {
  return loadModelContainer(downloader, tokenizerLoader, repositoryConfiguration(id, revision), useLatest,
                            progressHandler, registry);
}

ModelContext loadModel(const std::filesystem::path& directory, TokenizerLoader& tokenizerLoader,
                       ModelFactoryRegistry& registry) {
  // Loading from a directory needs no downloader; otherwise the same first-success rule applies.
  return firstSuccessful<ModelContext>(registry,
                                       [&](ModelFactory& factory) { return factory.load(directory, tokenizerLoader); });
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   TokenizerLoader& tokenizerLoader, ModelFactoryRegistry& registry) {
  return firstSuccessful<std::shared_ptr<ModelContainer>>(
      registry, [&](ModelFactory& factory) { return factory.loadContainer(directory, tokenizerLoader); });
}

}  // namespace orvane
