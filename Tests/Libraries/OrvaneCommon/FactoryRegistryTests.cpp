// The registries: configuration catalogue, model and processor types, and the
// factory registry with its load entry points.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Libraries/OrvaneCommon/ModelContainer.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneCommon/ModelFactoryRegistry.h"
#include "Libraries/OrvaneCommon/Registries/AbstractModelRegistry.h"
#include "Libraries/OrvaneCommon/Registries/ModelTypeRegistry.h"
#include "Libraries/OrvaneCommon/Registries/ProcessorTypeRegistry.h"

namespace orvane {
namespace {

// Returns what() of any std::exception thrown by f, or "<no error>", so tests can compare messages
// directly.
template <class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Configurations are keyed by id, or for a directory by its last two path components;
// re-registering an id replaces it, and an unknown id gets a fresh configuration that is not
// stored.
TEST(FactoryCatalogueTest, LooksUpByNameAndFallsBackToARepositoryId) {
  ModelConfiguration::Settings first;
  first.defaultPrompt = "first";
  ModelConfiguration::Settings second;
  second.defaultPrompt = "second";
  // This entry is found as "models/Qwen3-4B", not under its full path.
  AbstractModelRegistry registry({ModelConfiguration("org/a", "main", first),
                                  ModelConfiguration(std::filesystem::path("/data/models/Qwen3-4B"))});

  EXPECT_TRUE(registry.contains("org/a"));
  EXPECT_TRUE(registry.contains("models/Qwen3-4B"));
  EXPECT_FALSE(registry.contains("/data/models/Qwen3-4B"));
  EXPECT_EQ(registry.configuration("org/a").defaultPrompt, "first");

  // "org/a" is replaced with the "second" settings and "org/b" is added, giving three entries.
  registry.registerConfigurations({ModelConfiguration("org/a", "main", second), ModelConfiguration("org/b")});
  EXPECT_EQ(registry.configuration("org/a").defaultPrompt, "second");
  EXPECT_EQ(registry.models().size(), 3u);

  // An unknown id yields a configuration on revision "main", and asking for it does not add it.
  const auto unknown = registry.configuration("org/unknown");
  EXPECT_EQ(unknown, ModelConfiguration("org/unknown", "main"));
  EXPECT_FALSE(registry.contains("org/unknown"));
}

// The tag tells which creator produced an instance.
struct Product {
  int tag;
};

TEST(FactoryTypeRegistryTest, CreatorsByTypeAndMatchOrder) {
  using Registry = ModelTypeRegistry<Product>;
  // make(tag) builds a creator that ignores the config text and returns a Product with that tag.
  auto make = [](int tag) { return [tag](std::string_view) { return std::make_shared<Product>(Product{tag}); }; };
  auto failing = [](std::string_view) -> std::shared_ptr<Product> { throw std::runtime_error("bad config"); };

  Registry registry(std::map<std::string, Registry::Creator>{{"llama", make(1)}});
  EXPECT_TRUE(registry.contains("llama"));
  EXPECT_EQ(registry.createModel("{}", "llama")->tag, 1);
  // A type with no creators throws an unsupportedModelType error with this message.
  EXPECT_EQ(errorText([&] { registry.createModel("{}", "foo"); }), "Unsupported model type: foo");
  try {
    registry.createModel("{}", "foo");
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Case::unsupportedModelType);
  }

  auto rejects = [](std::string_view) { return false; };
  auto accepts = [](std::string_view) { return true; };
  // A creator with a match test is used only when the test accepts the config; if none accepts,
  // the type counts as unsupported.
  registry.registerModelType("mtp", rejects, make(2));
  EXPECT_EQ(errorText([&] { registry.createModel("{}", "mtp"); }), "Unsupported model type: mtp");
  // Registering again under the same name appends, and the first creator whose test accepts is the
  // one used.
  registry.registerModelType("mtp", accepts, make(3));
  EXPECT_EQ(registry.createModel("{}", "mtp")->tag, 3);

  registry.registerModelType("two", accepts, failing);
  registry.registerModelType("two", accepts, make(4));
  // The first accepting creator's exception propagates, and the later creator is not tried as a
  // fallback.
  EXPECT_EQ(errorText([&] { registry.createModel("{}", "two"); }), "bad config");

  // The match test sees the bytes.
  registry.registerModelType("bytes", [](std::string_view c) { return c.find("\"v2\"") != std::string_view::npos; },
                             make(5));
  // Tests run in registration order: a config containing "v2" picks tag 5, and any other falls
  // through to the accept-all tag 6.
  registry.registerModelType("bytes", accepts, make(6));
  EXPECT_EQ(registry.createModel(R"({"k": "v2"})", "bytes")->tag, 5);
  EXPECT_EQ(registry.createModel(R"({"k": "v1"})", "bytes")->tag, 6);

  // Registering without a test replaces the whole list.
  registry.registerModelType("two", make(7));
  EXPECT_EQ(registry.createModel("{}", "two")->tag, 7);
  EXPECT_FALSE(registry.contains("other"));
}

// An unknown processor type throws its own message; a registered creator is called once per
// createModel, even with a null tokenizer.
TEST(FactoryTypeRegistryTest, UnknownProcessorType) {
  ProcessorTypeRegistry registry;
  EXPECT_EQ(errorText([&] { registry.createModel("{}", "foo", nullptr); }), "Unsupported processor type: foo");
  int calls = 0;
  registry.registerProcessorType("p", [&](std::string_view, const std::shared_ptr<Tokenizer>&) {
    ++calls;
    return std::shared_ptr<UserInputProcessor>();
  });
  registry.createModel("{}", "p", nullptr);
  EXPECT_EQ(calls, 1);
}

// Succeeds or fails with its own message, counting calls.
class StubFactory : public ModelFactory {
 public:
  // An empty failure message means _load succeeds; any other text is thrown as a runtime_error.
  explicit StubFactory(std::string failure = {}) : failure_(std::move(failure)) {}
  const AbstractModelRegistry& modelRegistry() const override { return registry_; }
  // The count goes up before any throw, so tests can see which factories were tried whether they
  // failed or not.
  ModelContext _load(const ResolvedModelConfiguration& configuration, TokenizerLoader&) override {
    ++loads;
    if (!failure_.empty()) throw std::runtime_error(failure_);
    return ModelContext(ModelConfiguration(configuration.modelDirectory), nullptr, nullptr, nullptr);
  }
  std::atomic<int> loads{0};

 private:
  std::string failure_;
  AbstractModelRegistry registry_;
};

// The id goes into the message so a test can tell that an error came from the downloader.
class NoDownloads : public Downloader {
 public:
  std::filesystem::path download(const std::string& id, const std::optional<std::string>&,
                                 const std::vector<std::string>&, bool, const ProgressHandler&) override {
    ++calls;
    throw std::runtime_error("no downloads: " + id);
  }
  int calls = 0;
};

class NullTokenizerLoader : public TokenizerLoader {
 public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) override { return nullptr; }
};

// Wraps a fixed factory as a provider for registerModelFactoryProvider.
class FixedTrampoline : public ModelFactoryTrampoline {
 public:
  explicit FixedTrampoline(std::shared_ptr<ModelFactory> factory) : factory_(std::move(factory)) {}
  std::shared_ptr<ModelFactory> modelFactory() const override { return factory_; }

 private:
  std::shared_ptr<ModelFactory> factory_;
};

// Registers providers for the two built-in names for one test.
class ProviderScope {
 public:
  // Only non-null factories are registered, so a test can install the language-model provider
  // alone.
  ProviderScope(std::shared_ptr<ModelFactory> vlm, std::shared_ptr<ModelFactory> llm) {
    if (vlm) registerModelFactoryProvider(kVLMTrampolineClassName, std::make_shared<FixedTrampoline>(vlm));
    if (llm) registerModelFactoryProvider(kLLMTrampolineClassName, std::make_shared<FixedTrampoline>(llm));
  }
  // Both names are cleared even when only one was set, so no provider carries over into another
  // test.
  ~ProviderScope() {
    registerModelFactoryProvider(kVLMTrampolineClassName, nullptr);
    registerModelFactoryProvider(kLLMTrampolineClassName, nullptr);
  }
};

// With no providers and no trampolines, all six entry points fail with the same message, and the
// repository-id forms do not reach the downloader.
TEST(FactoryRegistryTest, WithoutProvidersEveryEntryPointFails) {
  ModelFactoryRegistry registry;
  NoDownloads downloader;
  NullTokenizerLoader loader;
  const std::string expected = "No model factory available via ModelFactoryRegistry";
  const ModelConfiguration configuration(std::filesystem::path("/tmp/m"));
  const std::filesystem::path directory("/tmp/m");
  const auto& ignore = ModelFactory::ignoreProgress();
  EXPECT_EQ(errorText([&] { loadModel(downloader, loader, configuration, false, ignore, registry); }), expected);
  EXPECT_EQ(errorText([&] { loadModelContainer(downloader, loader, configuration, false, ignore, registry); }),
            expected);
  EXPECT_EQ(errorText([&] { loadModel(downloader, loader, "org/m", "main", false, ignore, registry); }), expected);
  EXPECT_EQ(errorText([&] { loadModelContainer(downloader, loader, "org/m", "main", false, ignore, registry); }),
            expected);
  EXPECT_EQ(errorText([&] { loadModel(directory, loader, registry); }), expected);
  EXPECT_EQ(errorText([&] { loadModelContainer(directory, loader, registry); }), expected);
  EXPECT_EQ(downloader.calls, 0);
}

// Factories come in order: vision provider, language provider, then added trampolines in the order
// they were added; a trampoline returning null is skipped.
TEST(FactoryRegistryTest, TrampolinesInOrderSkippingEmptyOnes) {
  auto vlm = std::make_shared<StubFactory>();
  auto llm = std::make_shared<StubFactory>();
  auto added = std::make_shared<StubFactory>();
  ModelFactoryRegistry registry;
  registry.addTrampoline([] { return std::shared_ptr<ModelFactory>(); });
  registry.addTrampoline([added] { return added; });
  {
    ProviderScope providers(nullptr, llm);
    EXPECT_EQ(registry.modelFactories(), (std::vector<std::shared_ptr<ModelFactory>>{llm, added}));
  }
  {
    ProviderScope providers(vlm, llm);
    EXPECT_EQ(registry.modelFactories(), (std::vector<std::shared_ptr<ModelFactory>>{vlm, llm, added}));
  }
  // Looked up anew on every call.
  EXPECT_EQ(registry.modelFactories(), (std::vector<std::shared_ptr<ModelFactory>>{added}));
}

// Four threads each add 50 trampolines while listing factories; every list must be non-empty, and
// 4 × 50 = 200 factories remain at the end.
TEST(FactoryRegistryTest, TrampolinesAddedWhileOthersAsk) {
  ModelFactoryRegistry registry;
  auto factory = std::make_shared<StubFactory>();
  std::vector<std::thread> threads;
  std::atomic<bool> ordered{true};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        registry.addTrampoline([factory] { return factory; });
        const auto factories = registry.modelFactories();
        // Each thread has already added its own trampoline, so an empty list would show that an
        // addition was lost.
        if (factories.empty()) ordered = false;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(registry.modelFactories().size(), 200u);
}

// Factories are tried in order until one loads; when all fail, the last error is thrown; a
// repository id is downloaded before any factory runs.
TEST(FactoryRegistryTest, FirstSuccessWinsAndTheLastErrorIsReported) {
  NoDownloads downloader;
  NullTokenizerLoader loader;
  const std::filesystem::path directory("/data/models/m");
  {
    auto first = std::make_shared<StubFactory>("first failed");
    auto second = std::make_shared<StubFactory>();
    ModelFactoryRegistry registry;
    registry.addTrampoline([first] { return first; });
    registry.addTrampoline([second] { return second; });
    // The first factory throws and the second succeeds, so each loads once and the container comes
    // from the second.
    auto container = loadModelContainer(downloader, loader, ModelConfiguration(directory), false,
                                        ModelFactory::ignoreProgress(), registry);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->configuration().name(), "models/m");
    EXPECT_EQ(first->loads, 1);
    EXPECT_EQ(second->loads, 1);
    EXPECT_EQ(downloader.calls, 0);
  }
  {
    auto first = std::make_shared<StubFactory>("first failed");
    auto second = std::make_shared<StubFactory>("second failed");
    ModelFactoryRegistry registry;
    registry.addTrampoline([first] { return first; });
    registry.addTrampoline([second] { return second; });
    // Both fail, and the message is the second factory's, not the first's.
    EXPECT_EQ(errorText([&] { loadModel(directory, loader, registry); }), "second failed");
  }
  {
    // A repository id goes to the downloader; its error is the factory's.
    auto only = std::make_shared<StubFactory>();
    ModelFactoryRegistry registry;
    registry.addTrampoline([only] { return only; });
    EXPECT_EQ(errorText([&] {
                loadModel(downloader, loader, "org/m", "v1", false, ModelFactory::ignoreProgress(), registry);
              }),
              "no downloads: org/m");
    // The download error is thrown as it is, and no factory's load is reached.
    EXPECT_EQ(downloader.calls, 1);
    EXPECT_EQ(only->loads, 0);
  }
}

// loadModel without a registry argument uses the shared registry, which asks the registered
// language-model provider.
TEST(FactoryRegistryTest, SharedRegistryAsksTheLanguageModelProvider) {
  auto llm = std::make_shared<StubFactory>();
  ProviderScope providers(nullptr, llm);
  NullTokenizerLoader loader;
  const auto context = loadModel(std::filesystem::path("/data/models/m"), loader);
  EXPECT_EQ(context.configuration.name(), "models/m");
  EXPECT_EQ(llm->loads, 1);
}

// With an empty catalogue, contains is false and configuration falls back to revision "main"; each
// loadContainer calls _load again and returns a distinct container.
TEST(FactoryRegistryTest, FactoryDefaultOperations) {
  StubFactory factory;
  EXPECT_FALSE(factory.contains("org/x"));
  EXPECT_EQ(factory.configuration("org/x"), ModelConfiguration("org/x", "main"));
  NullTokenizerLoader loader;
  auto a = factory.loadContainer(std::filesystem::path("/data/models/m"), loader);
  auto b = factory.loadContainer(std::filesystem::path("/data/models/m"), loader);
  EXPECT_NE(a, b);  // nothing is kept between loads
  EXPECT_EQ(factory.loads, 2);
}

}  // namespace
}  // namespace orvane
