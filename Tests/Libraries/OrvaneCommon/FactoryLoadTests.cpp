// A test-only model type loaded end to end through a factory: config.json,
// the type registry, the weights and the tokenizer, with a downloader that
// must never be called.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/ModelContainer.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneCommon/ModelFactoryRegistry.h"
#include "Libraries/OrvaneCommon/Registries/ModelTypeRegistry.h"
#include "Platform/Array/io.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Parser.h"
#include "Tests/Libraries/OrvaneCommon/WeightTestSupport.h"

namespace orvane {
namespace {

using testing::ScratchDirectory;
using Tensors = std::vector<std::pair<std::string, mx::array>>;

// A minimal language model whose only parameter is a bias-free Linear layer; prepare hands the
// prompt back as tokens and newCache returns an empty list, so loading can be tested without any
// real architecture.
class ProbeModel : public LanguageModel {
 public:
  // Linear(hidden, 4, false) has a weight of shape [4, hidden]; with hidden_size 32 from
  // config.json that is [4, 32], the 128 values writeProbeModel saves.
  explicit ProbeModel(int hidden) : proj(std::make_shared<mx::nn::Linear>(hidden, 4, false)) {
    // Registering under "proj" is what maps the safetensors key "proj.weight" onto this layer;
    // there is no "proj.bias" target, which the extra-weights case relies on.
    register_module("proj", proj);
  }
  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  KVCacheList newCache(const std::optional<GenerateParameters>&) override { return {}; }
  std::shared_ptr<mx::nn::Linear> proj;
};

// Records each directory it is asked to load from and returns a null tokenizer, or throws once
// fail is set, so tests can check both the path used and error propagation.
class CountingTokenizerLoader : public TokenizerLoader {
 public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path& directory) override {
    directories.push_back(directory);
    // This message is compared verbatim in LoadStepErrorsLeaveNoContainer, so it must reach the
    // caller unwrapped.
    if (fail) throw std::runtime_error("tokenizer missing");
    return nullptr;
  }
  std::vector<std::filesystem::path> directories;
  bool fail = false;
};

// Counts each call and then throws, so any download attempt both fails the load and shows up in
// calls.
class NoDownloads : public Downloader {
 public:
  std::filesystem::path download(const std::string&, const std::optional<std::string>&,
                                 const std::vector<std::string>&, bool, const ProgressHandler&) override {
    ++calls;
    throw std::runtime_error("downloads are off");
  }
  std::atomic<int> calls{0};
};

// The load step of a language-model factory, in its order: config.json, its
// common fields, the architecture, the tokenizer beside the weights.
class ProbeFactory : public ModelFactory {
 public:
  ProbeFactory() {
    // The creator parses the text as JSON5, so the unquoted keys, inline comment and trailing
    // comma that writeProbeModel writes are accepted.
    types.registerModelType("probe", [](std::string_view configuration) -> std::shared_ptr<LanguageModel> {
      const auto reader = JSONReader::parseJSON5(configuration);
      return std::make_shared<ProbeModel>(int(reader["hidden_size"].integer()));
    });
  }
  const AbstractModelRegistry& modelRegistry() const override { return catalogue; }

  // Reads config.json, decodes the common fields, builds the model for its model_type, then loads
  // weights while the tokenizer loads; file errors become configurationFileError and decoding
  // errors configurationDecodingError, both naming the model.
  ModelContext _load(const ResolvedModelConfiguration& configuration, TokenizerLoader& tokenizerLoader) override {
    std::string text;
    try {
      text = platform::json::readFile((configuration.modelDirectory / "config.json").string());
    } catch (const std::exception& e) {
      throw ModelFactoryError::configurationFileError("config.json", configuration.name, e);
    }
    BaseConfiguration base;
    try {
      base = BaseConfiguration::decode(text);
    } catch (const DecodingError& e) {
      throw ModelFactoryError::configurationDecodingError("config.json", configuration.name, e);
    }
    // An unregistered model_type throws here with "Unsupported model type: <type>", before any
    // weight or tokenizer work starts.
    auto model = types.createModel(text, base.modelType);
    // The loader runs as a task alongside weight loading and its lambda holds references to
    // tokenizerLoader and configuration, so every exit path below must finish the task before
    // those references go out of scope.
    auto tokenizer = platform::Task<std::shared_ptr<Tokenizer>>::run(
        [&] { return tokenizerLoader.load(configuration.tokenizerDirectory); });
    try {
      // value() blocks until the weights are in place and rethrows a loading failure, such as a
      // key with no matching parameter.
      loadWeightsAsync(configuration.modelDirectory, model, std::nullopt, base.perLayerQuantization(),
                       configuration.weightFileSelection)
          .value();
    } catch (...) {
      // Cancelling and then waiting keeps the task from outliving the referenced loader and
      // configuration before the weight error is rethrown.
      tokenizer.cancel();
      tokenizer.wait();
      throw;
    }
    // tokenizer.value() rethrows the loader's own exception, so a tokenizer failure surfaces only
    // after the weights loaded and with its original message.
    return ModelContext(ModelConfiguration(configuration.modelDirectory), model, nullptr, tokenizer.value());
  }

  AbstractModelRegistry catalogue;
  ModelTypeRegistry<LanguageModel> types;
};

// Writes a JSON5 config with hidden_size 32 and a [4, 32] bfloat16 weight; modelType lets a test
// write a type the factory never registered.
void writeProbeModel(const ScratchDirectory& dir, const std::string& subdirectory, const std::string& modelType = "probe") {
  dir.write(subdirectory + "/config.json",
            "{model_type: '" + modelType + "', hidden_size: 32, /* JSON5 */ eos_token_id: [1, 2],}");
  // arange(0, 128) yields exactly 4 × 32 = 128 values, so element 127 holds 127, which the first
  // test reads back.
  mx::save_safetensors((dir / subdirectory / "model.safetensors").string(),
                       Tensors{{"proj.weight", mx::reshape(mx::arange(0.0, 128.0, mx::bfloat16), {4, 32})}});
}

// Turns a thrown exception into its message, or "<no error>" when nothing throws, so assertions
// compare text.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(FactoryLoadTest, ADirectoryLoadsWithoutTheDownloader) {
  ScratchDirectory dir;
  writeProbeModel(dir, "models/Probe-1B");
  ProbeFactory factory;
  NoDownloads downloader;
  CountingTokenizerLoader loader;
  const auto modelDirectory = dir / "models/Probe-1B";

  auto container = factory.loadContainer(downloader, loader, ModelConfiguration(modelDirectory));
  ASSERT_TRUE(container);
  EXPECT_EQ(downloader.calls, 0);
  // A configuration built from a path loads its tokenizer from the model directory itself.
  EXPECT_EQ(loader.directories, std::vector<std::filesystem::path>{modelDirectory});
  // The name is the last two path components, here "models/Probe-1B" rather than the full scratch
  // path.
  EXPECT_EQ(container->configuration().name(), "models/Probe-1B");
  container->perform([](ModelContext& context) {
    auto& model = dynamic_cast<ProbeModel&>(*context.model);
    EXPECT_FALSE(model.training());
    const auto w = mx::astype(model.proj->weight(), mx::float32);
    // The weight keeps the file's bfloat16 dtype; it is converted to float32 only to read it, and
    // bfloat16 holds the integer 127 exactly.
    EXPECT_EQ(model.proj->weight().dtype(), mx::bfloat16);
    EXPECT_EQ(w.data<float>()[127], 127.0f);
  });
}

// Installs ProbeFactory as the language-model provider, so the free functions loadModelContainer
// and loadModel reach it through the shared registry.
TEST(FactoryLoadTest, ThroughTheRegistryAsTheLanguageModelProvider) {
  class Provider : public ModelFactoryTrampoline {
   public:
    std::shared_ptr<ModelFactory> modelFactory() const override { return factory; }
    std::shared_ptr<ProbeFactory> factory = std::make_shared<ProbeFactory>();
  };
  ScratchDirectory dir;
  writeProbeModel(dir, "org/probe");
  registerModelFactoryProvider(kLLMTrampolineClassName, std::make_shared<Provider>());
  NoDownloads downloader;
  CountingTokenizerLoader loader;
  const ModelConfiguration configuration(dir / "org/probe");
  auto container = loadModelContainer(downloader, loader, configuration);
  auto context = loadModel(dir / "org/probe", loader);
  // The provider is unregistered before any ASSERT, since a failing ASSERT returns early and would
  // leave it registered for later tests.
  registerModelFactoryProvider(kLLMTrampolineClassName, nullptr);
  ASSERT_TRUE(container);
  EXPECT_EQ(downloader.calls, 0);
  EXPECT_TRUE(context.model);
  // Two loads give two independent models.
  EXPECT_NE(container->perform([](ModelContext& c) { return c.model; }), context.model);
}

// Each failing stage of the load gives its own message and no container; the downloader stays
// untouched throughout.
TEST(FactoryLoadTest, LoadStepErrorsLeaveNoContainer) {
  ScratchDirectory dir;
  ProbeFactory factory;
  NoDownloads downloader;
  CountingTokenizerLoader loader;
  auto load = [&](const std::string& subdirectory) {
    return errorText([&] { factory.loadContainer(downloader, loader, ModelConfiguration(dir / subdirectory)); });
  };

  // An empty directory fails at reading config.json, and the message names both the file and the
  // model.
  std::filesystem::create_directories(dir / "models/Qwen3-4B");
  EXPECT_TRUE(load("models/Qwen3-4B").starts_with("Error reading 'config.json' for model 'models/Qwen3-4B': "))
      << load("models/Qwen3-4B");

  // A readable config whose model_type "foo" is not registered.
  writeProbeModel(dir, "x/foo", "foo");
  EXPECT_EQ(load("x/foo"), "Unsupported model type: foo");

  // A numeric model_type fails decoding rather than lookup, so it gets the parse-failure message.
  dir.write("x/bad/config.json", "{\"model_type\": 3}");
  EXPECT_TRUE(load("x/bad").starts_with("Failed to parse config.json for model 'x/bad': ")) << load("x/bad");

  // Weights that do not fit: the update names the key, and the tokenizer task is awaited first.
  writeProbeModel(dir, "x/extra");
  // Adding proj.bias gives the bias-free layer a key it cannot accept; the error must name that
  // key.
  mx::save_safetensors((dir / "x/extra/model.safetensors").string(),
                       Tensors{{"proj.weight", mx::zeros({4, 32})}, {"proj.bias", mx::zeros({4})}});
  EXPECT_NE(load("x/extra").find("proj.bias"), std::string::npos) << load("x/extra");

  writeProbeModel(dir, "x/tok");
  // With a well-formed model the failure now comes only from the tokenizer, after the weights
  // loaded.
  loader.fail = true;
  EXPECT_EQ(load("x/tok"), "tokenizer missing");
  EXPECT_EQ(downloader.calls, 0);
}

}  // namespace
}  // namespace orvane
