/*
 * Drives LLMModelFactory over tiny model folders written on disk, through load, _load and
 * describe. The FactoryFolder fixture writes a checkpoint and tokenizer into
 * "<scratch>/Tiny-Llama" and passes a CountingTokenizerLoader, so tests can check which directory
 * the tokenizer came from, on which thread, and how often. describe settles end tokens, stop
 * strings and chat conventions from config.json, generation_config.json, tokenizer_config.json and
 * the incoming configuration, and the tests check that _load carries the same values. Error tests
 * compare the exact exception text and use the loader's call count to show which stages ran.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Libraries/OrvaneCommon/Chat/ChatConventionsRegistry.h"
#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/ModelContainer.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneLLM/LLMRegistry.h"
#include "Libraries/OrvaneLLM/LLMUserInputProcessor.h"
#include "Tests/Libraries/OrvaneLLM/FactoryTestFolder.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::CountingTokenizerLoader;
using testing::FamilyScratch;
using testing::kFactoryLlamaConfig;
using testing::writeText;

// A folder "<scratch>/<name>" so that the model's name (parent/last) is known.
class FactoryFolder : public ::testing::Test {
 protected:
  // scratch is declared before dir, so it is constructed first and its path is valid here.
  // Swapping those member declarations would read an unconstructed object.
  FactoryFolder() : dir(scratch.path() / "Tiny-Llama") { fs::create_directories(dir); }
  // Same "<scratch leaf>/Tiny-Llama" form the factory puts in its error messages.
  std::string name() const { return scratch.path().filename().string() + "/Tiny-Llama"; }
  // With bits unset the checkpoint is float. With a value it is affine-quantized in 64-wide
  // groups.
  void writeModel(std::optional<int> bits = std::nullopt, const std::string& config = kFactoryLlamaConfig) {
    testing::writeTinyCheckpoint(dir, config, bits);
    testing::writeTinyTokenizer(dir);
  }
  // Returns the what() text of any exception from _load, or "no error", so tests can compare whole
  // messages.
  std::string loadError(const ResolvedModelConfiguration& c) {
    try {
      LLMModelFactory::shared()->_load(c, loader);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  FamilyScratch scratch;
  fs::path dir;
  CountingTokenizerLoader loader;
};

TEST_F(FactoryFolder, LoadsFloatAndQuantizedCheckpointsWithTheirTokenizer) {
  // Both passes write into the same folder, float first then 4-bit, and each write replaces the
  // last checkpoint.
  for (std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
    writeModel(bits);
    auto context = LLMModelFactory::shared()->load(dir, loader);
    auto* llama = dynamic_cast<LlamaModel*>(context.model.get());
    ASSERT_NE(llama, nullptr);
    EXPECT_FALSE(llama->training());
    // Quantized modules appear exactly when a bit width was written.
    EXPECT_EQ(testing::quantizedModuleCount(*context.model) > 0, bits.has_value());
    EXPECT_EQ(loader.lastDirectory, dir);
    // The tokenizer loader must run on a different thread than the caller, i.e. in parallel with
    // the weight load.
    EXPECT_NE(loader.lastThread, std::this_thread::get_id()) << "the tokenizer loads beside the weights";

    EXPECT_EQ(context.configuration.id.value, (ModelConfiguration::Identifier{ModelConfiguration::Identifier::Directory{dir}}.value));
    // Empty because the tokenizer came from the model folder itself. Compare the separate-folder
    // case in MessageGeneratorAndTokenizerSource.
    EXPECT_FALSE(context.configuration.tokenizerSource());
    EXPECT_EQ(context.configuration.eosTokenIds, (std::set<std::int64_t>{1, 2}));
    EXPECT_FALSE(context.configuration.messageGenerator);
    EXPECT_EQ(context.configuration.weightFileSelection, WeightFileSelection::automatic);

    // The processor renders a chat through the folder's template.
    auto* processor = dynamic_cast<LLMUserInputProcessor*>(context.processor.get());
    ASSERT_NE(processor, nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<const DefaultMessageGenerator>(processor->messageGenerator()));
    auto input = processor->prepare(UserInput(std::string("hi")));
    // The expected tokens are the template's output for one user turn plus the generation prompt,
    // encoded with addSpecialTokens false.
    auto expected = context.tokenizer->encode("<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n", false);
    auto tokens = input.text.tokens;
    ASSERT_EQ(tokens.size(), expected.size());
    // The prepared tokens are an int32 array, so they are compared element by element against the
    // int64 encoding.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tokens.data<std::int32_t>()[i], expected[i]);
  }
  // One tokenizer load per pass.
  EXPECT_EQ(loader.calls, 2);
}

// incomingIds and incomingStops are set on the resolved configuration before describe. ids and
// stops are what describe must return.
struct EndTokenCase {
  const char* what;
  std::string config;                     // extra config.json members
  std::optional<std::string> generation;  // generation_config.json text
  std::set<std::int64_t> incomingIds;
  std::set<std::string> incomingStops;
  std::set<std::int64_t> ids;
  std::set<std::string> stops;
};

TEST_F(FactoryFolder, EndTokensAndStopStringsFollowTheModelFiles) {
  // Rules traced by the cases. Valid generation ids replace config.json's. An empty list, a
  // missing key, malformed JSON, or ids of the wrong kind keep config.json's, and the wrong-kind
  // file's "stop" is dropped too. Nested text_config ids count. Incoming ids are discarded.
  // Incoming stops are united with "stop" and "stop_strings".
  const EndTokenCase cases[] = {
      {"config.json alone", R"("eos_token_id": [1, 2])", {}, {}, {}, {1, 2}, {}},
      {"generation ids replace", R"("eos_token_id": [1, 2])", R"({"eos_token_id": 7})", {}, {}, {7}, {}},
      {"generation list", R"("eos_token_id": 1)", R"({"eos_token_id": [3, 4]})", {}, {}, {3, 4}, {}},
      {"empty generation list", R"("eos_token_id": [1, 2])", R"({"eos_token_id": []})", {}, {}, {1, 2}, {}},
      {"generation without ids", R"("eos_token_id": [1, 2])", R"({"temperature": 0.6})", {}, {}, {1, 2}, {}},
      {"malformed generation", R"("eos_token_id": [1, 2])", R"({"eos_token_id": )", {}, {}, {1, 2}, {}},
      {"generation ids of the wrong kind", R"("eos_token_id": [1, 2])", R"({"eos_token_id": "x", "stop": "q"})", {},
       {}, {1, 2}, {}},
      {"text_config ids", R"("text_config": {"eos_token_id": 9})", {}, {}, {}, {9}, {}},
      {"incoming ids dropped", R"("eos_token_id": 1)", {}, {5}, {}, {1}, {}},
      {"stop strings united", R"("eos_token_id": 1)", R"({"stop": "b", "stop_strings": ["c"]})", {}, {"a"}, {1},
       {"a", "b", "c"}},
      {"JSON5 generation file", "\"eos_token_id\": 1",
       "{// ids\n eos_token_id: [8,], stop_strings: ['s',],}", {}, {}, {8}, {"s"}},
  };
  for (const auto& c : cases) {
    // The base text ends with ", " inside the braces, so every case's config member must be
    // non-empty.
    std::string config = R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 1,
        "intermediate_size": 128, "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 128, )" +
                         c.config + "}";
    writeText(dir / "config.json", config);
    // Removed each round so a previous case's generation file cannot leak into the next.
    fs::remove(dir / "generation_config.json");
    if (c.generation) writeText(dir / "generation_config.json", *c.generation);
    ResolvedModelConfiguration resolved(dir);
    resolved.eosTokenIds = c.incomingIds;
    resolved.stopStrings = c.incomingStops;
    auto d = LLMModelFactory::shared()->describe(resolved);
    EXPECT_EQ(d.eosTokenIds, c.ids) << c.what;
    EXPECT_EQ(d.stopStrings, c.stops) << c.what;
  }

  // The load carries the same settled values, and the extra end tokens unchanged.
  writeModel();
  writeText(dir / "generation_config.json", R"({"eos_token_id": 7, "stop": "b"})");
  ResolvedModelConfiguration resolved(dir);
  resolved.eosTokenIds = {5};
  resolved.stopStrings = {"a"};
  resolved.extraEOSTokens = {"<|im_end|>"};
  auto context = LLMModelFactory::shared()->_load(resolved, loader);
  EXPECT_EQ(context.configuration.eosTokenIds, (std::set<std::int64_t>{7}));
  EXPECT_EQ(context.configuration.stopStrings, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(context.configuration.extraEOSTokens, (std::set<std::string>{"<|im_end|>"}));
}

// Answers one tool-call format and one reasoning configuration for every model.
class FixedConventions : public ChatConventionsResolving {
 public:
  // Both arguments are ignored, so every model gets glm4 and the tagged Qwen protocol.
  std::optional<ToolCallFormat> toolCallFormat(std::string_view, std::string_view) const override {
    return ToolCallFormat::glm4;
  }
  std::optional<ReasoningConfig> reasoningConfig(std::string_view, std::string_view) const override {
    return QwenReasoningProtocol::tagged();
  }
};

TEST_F(FactoryFolder, ChatConventionsFirstAnswerWins) {
  // A llama with a vocabulary of 128k declares llama3 tool calls itself.
  const std::string bigVocabulary = R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 1,
      "intermediate_size": 128, "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 128256})";
  writeText(dir / "config.json", bigVocabulary);
  // The aliasing constructor with an empty owner wraps the shared type registry without owning it,
  // so the factory never deletes the singleton. Each call builds a fresh LLMRegistry and a
  // conventions registry from the given resolvers.
  auto withRegistry = [](std::vector<ChatConventionsRegistry::Resolver> resolvers) {
    return std::make_shared<LLMModelFactory>(
        std::shared_ptr<LLMModelFactory::TypeRegistry>(std::shared_ptr<void>(), &LLMTypeRegistry::shared()),
        std::make_shared<LLMRegistry>(), std::make_shared<ChatConventionsRegistry>(std::move(resolvers)));
  };
  auto plain = withRegistry({});
  auto fixed = withRegistry({std::make_shared<FixedConventions>()});
  ResolvedModelConfiguration resolved(dir);

  // Nothing named: the model's own format; no reasoning.
  auto d = plain->describe(resolved);
  // Priority, tested in steps below: configuration values, then the conventions registry, then
  // tokenizer_config.json's tool_parser_type, then the model's own format.
  EXPECT_EQ(d.toolCallFormat, ToolCallFormat::llama3);
  EXPECT_FALSE(d.reasoningConfig);

  // The tokenizer folder's parser type comes before the model's own.
  writeText(dir / "tokenizer_config.json", R"({"tool_parser_type": "mistral"})");
  EXPECT_EQ(plain->describe(resolved).toolCallFormat, ToolCallFormat::mistral);

  // The conventions registry comes before the tokenizer folder and the model.
  d = fixed->describe(resolved);
  EXPECT_EQ(d.toolCallFormat, ToolCallFormat::glm4);
  EXPECT_EQ(d.reasoningConfig, QwenReasoningProtocol::tagged());

  // The configuration's own values come before everything.
  resolved.toolCallFormat = ToolCallFormat::json;
  resolved.reasoningConfig = ReasoningConfig::alwaysOnThinking();
  d = fixed->describe(resolved);
  EXPECT_EQ(d.toolCallFormat, ToolCallFormat::json);
  EXPECT_EQ(d.reasoningConfig, ReasoningConfig::alwaysOnThinking());

  // The shared registry knows distilled reasoning models by their name.
  const fs::path r1 = scratch.path() / "DeepSeek-R1-Distill-Tiny";
  fs::create_directories(r1);
  writeText(r1 / "config.json", bigVocabulary);
  EXPECT_EQ(LLMModelFactory::shared()->describe(ResolvedModelConfiguration(r1)).reasoningConfig,
            ReasoningConfig::alwaysOnThinking());
}

TEST_F(FactoryFolder, MessageGeneratorAndTokenizerSource) {
  writeModel();
  // A separate tokenizer folder whose template has no system turn.
  const fs::path tokenizerDir = scratch.path() / "tokenizer";
  fs::create_directories(tokenizerDir);
  testing::writeTinyTokenizer(tokenizerDir);
  // The separate tokenizer folder's template raises on a system role, which leads the factory to
  // pick a NoSystemMessageGenerator. The output configuration's generator stays empty because none
  // was given.
  writeText(tokenizerDir / "tokenizer_config.json",
            R"({"tokenizer_class": "GPT2Tokenizer", "chat_template": "{% for m in messages %}{% if m.role == 'system' %}{{ raise_exception('System role not supported') }}{% endif %}{{ m.content }}{% endfor %}"})");

  ResolvedModelConfiguration resolved(dir);
  resolved.tokenizerDirectory = tokenizerDir;
  auto context = LLMModelFactory::shared()->_load(resolved, loader);
  EXPECT_EQ(loader.lastDirectory, tokenizerDir);
  EXPECT_EQ(context.configuration.tokenizerSource(), TokenizerSource::directory(tokenizerDir));
  auto* processor = dynamic_cast<LLMUserInputProcessor*>(context.processor.get());
  ASSERT_NE(processor, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(processor->messageGenerator()));
  EXPECT_FALSE(context.configuration.messageGenerator);

  // The configuration's generator wins and is kept in the output configuration.
  auto own = std::make_shared<DefaultMessageGenerator>();
  // A given generator is used as the same object, not replaced, and is kept in the output
  // configuration.
  resolved.messageGenerator = own;
  context = LLMModelFactory::shared()->_load(resolved, loader);
  processor = dynamic_cast<LLMUserInputProcessor*>(context.processor.get());
  EXPECT_EQ(processor->messageGenerator().get(), own.get());
  EXPECT_EQ(context.configuration.messageGenerator.get(), own.get());

  // The same folder written with a trailing separator is still the model folder.
  ResolvedModelConfiguration trailing(dir);
  // "dir/" must compare equal to dir, so the tokenizer source stays empty rather than naming a
  // separate folder.
  trailing.tokenizerDirectory = dir.string() + "/";
  EXPECT_FALSE(LLMModelFactory::shared()->_load(trailing, loader).configuration.tokenizerSource());
}

TEST_F(FactoryFolder, ConfigurationErrorsStopBeforeWeightsAndTokenizer) {
  ResolvedModelConfiguration resolved(dir);
  const std::string model = "for model '" + name() + "': ";
  // Missing config.json gives an error with the file and model prefix. rfind(..., 0) == 0 checks
  // only the prefix.
  EXPECT_EQ(loadError(resolved).rfind("Error reading 'config.json' " + model, 0), 0u) << loadError(resolved);

  // A directory in place of config.json fails the same way as a missing file.
  fs::create_directories(dir / "config.json");
  EXPECT_EQ(loadError(resolved).rfind("Error reading 'config.json' " + model, 0), 0u) << loadError(resolved);
  fs::remove(dir / "config.json");

  // A huge file is refused unread (sparse here, so the test writes nothing).
  writeText(dir / "config.json", "{");
  // 64 MiB is 67108864 bytes, so this is one byte over. resize_file extends the file sparsely.
  fs::resize_file(dir / "config.json", (std::uintmax_t{64} << 20) + 1);
  const auto huge = loadError(resolved);
  EXPECT_EQ(huge.rfind("Error reading 'config.json' " + model, 0), 0u) << huge;
  EXPECT_NE(huge.find("larger than 64 MiB"), std::string::npos) << huge;
  fs::remove(dir / "config.json");

  struct Case {
    std::string config, error;
  };
  // Model type matching is exact: "Llama" and "llama " are refused. The unsupported-type message
  // has no file or model prefix, unlike parse errors.
  const Case cases[] = {
      {R"({"model_type": )", "Failed to parse config.json " + model + "Invalid JSON"},
      {R"({"hidden_size": 64})", "Failed to parse config.json " + model + "Missing field 'model_type'"},
      {R"({"model_type": 3})", "Failed to parse config.json " + model + "Type mismatch at 'model_type'"},
      {R"({"model_type": "Llama"})", "Unsupported model type: Llama"},
      {R"({"model_type": "llama "})", "Unsupported model type: llama "},
      {R"({"model_type": "llama", "num_hidden_layers": 1})",
       "Failed to parse config.json " + model + "Missing field 'hidden_size'"},
  };
  for (const auto& c : cases) {
    writeText(dir / "config.json", c.config);
    EXPECT_EQ(loadError(resolved), c.error) << c.config;
  }
  // Zero loader calls shows that each configuration error stops the load before the tokenizer
  // starts.
  EXPECT_EQ(loader.calls, 0);
}

TEST_F(FactoryFolder, ConfigurationInJSON5DescribesLikeItsPlainForm) {
  // Comments, unquoted keys, single quotes and trailing commas must all parse like plain JSON.
  writeText(dir / "config.json",
            "{// a comment\n model_type: 'llama', hidden_size: 64, num_hidden_layers: 1, intermediate_size: 128,\n"
            " num_attention_heads: 4, rms_norm_eps: 1e-5, vocab_size: 128, eos_token_id: [4, 5,],}");
  auto d = LLMModelFactory::shared()->describe(ResolvedModelConfiguration(dir));
  EXPECT_EQ(d.baseConfiguration.modelType, "llama");
  EXPECT_EQ(d.eosTokenIds, (std::set<std::int64_t>{4, 5}));
  auto* llama = dynamic_cast<LlamaModel*>(d.model.get());
  ASSERT_NE(llama, nullptr);
  EXPECT_EQ(llama->configuration().hiddenLayers, 1);
}

TEST_F(FactoryFolder, ConcurrentLoadsShareNothing) {
  writeModel(4);
  std::vector<ModelContext> contexts;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      CountingTokenizerLoader own;
      auto context = LLMModelFactory::shared()->load(dir, own);
      std::lock_guard guard(lock);
      contexts.push_back(std::move(context));
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(contexts.size(), 3u);
  EXPECT_NE(contexts[0].model, contexts[1].model);
  EXPECT_NE(contexts[1].tokenizer, contexts[2].tokenizer);
  auto tokens = testing::tokenRow({4, 5, 6});
  // Separate model objects built from the same weights must give identical outputs, so the largest
  // difference is exactly 0.
  EXPECT_EQ(testing::maxAbsDifference((*contexts[0].model)(tokens, nullptr), (*contexts[2].model)(tokens, nullptr)),
            0.0f);
}

TEST_F(FactoryFolder, WeightAndTokenizerErrorsPassUnchanged) {
  writeModel();
  ResolvedModelConfiguration resolved(dir);

  // A weight tensor of the wrong shape is named by its key.
  {
    // Random weights for the same config, with model.norm.weight cut to 32 values against the
    // model's 64.
    auto source = std::make_shared<LlamaModel>(LlamaConfiguration::decode(kFactoryLlamaConfig));
    auto weights = testing::randomWeights(*source);
    weights.insert_or_assign("model.norm.weight", mx::zeros({32}, mx::float32));
    mx::save_safetensors((dir / "model.safetensors").string(), weights);
    const auto error = loadError(resolved);
    EXPECT_EQ(error,
              "Mismatched parameter model.norm.weight shape in RMSNorm: the model has (64,), the weights have (32,)");
  }

  // No weight file at all; the slow tokenizer load is cancelled and awaited first.
  fs::remove(dir / "model.safetensors");
  // Without weights the load fails on the first key it expects. The 200 ms delay makes the
  // tokenizer still busy then, and finished shows it was waited for before the error surfaced.
  loader.delay = std::chrono::milliseconds(200);
  const auto error = loadError(resolved);
  EXPECT_EQ(error,
            "Key model.embed_tokens.weight not found in the weights: the parameter of Embedding has shape (128,64) "
            "and was left unset");
  EXPECT_TRUE(loader.finished);

  // A tokenizer that cannot load ends the load with its own error.
  loader.delay = {};
  // Restores the weights so the only fault left is the missing tokenizer.json.
  writeModel();
  fs::remove(dir / "tokenizer.json");
  EXPECT_EQ(loadError(resolved), "Required configuration file missing: tokenizer.json");

  // A loader that gives nothing is an error, not a context without a tokenizer.
  struct NothingLoader : TokenizerLoader {
    // Returns no tokenizer. The factory must turn that into a logic_error instead of building a
    // context without one.
    std::shared_ptr<Tokenizer> load(const fs::path&) override { return nullptr; }
  } nothing;
  try {
    LLMModelFactory::shared()->_load(resolved, nothing);
    ADD_FAILURE() << "loaded without a tokenizer";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("gave no tokenizer"), std::string::npos) << e.what();
  }
}

TEST_F(FactoryFolder, TheRuntimeFindsTheFactoryByName) {
  writeModel();
  auto provider = modelFactoryProvider(kLLMTrampolineClassName);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->modelFactory(), LLMModelFactory::shared());
  const auto factories = ModelFactoryRegistry::shared().modelFactories();
  EXPECT_NE(std::find(factories.begin(), factories.end(), LLMModelFactory::shared()), factories.end());

  // A directory configuration never asks the downloader; a hub id does and stops there.
  testing::RefusingDownloader downloader;
  // A directory configuration loads without the downloader and with one tokenizer load.
  auto container = loadModelContainer(downloader, loader, ModelConfiguration(dir));
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(downloader.calls, 0);
  EXPECT_EQ(loader.calls, 1);
  try {
    // A hub id goes to the downloader, whose throw ends the load before any tokenizer load, so the
    // loader count stays at 1.
    LLMModelFactory::shared()->loadContainer(downloader, loader, LLMRegistry::qwen3_4b_4bit());
    ADD_FAILURE() << "a hub id loaded without a download";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "refused download of mlx-community/Qwen3-4B-4bit");
  }
  EXPECT_EQ(downloader.calls, 1);
  EXPECT_EQ(loader.calls, 1);
}

TEST(Factory, AdapterMetadataOfAConfiguration) {
  // Layer count 2 comes from num_hidden_layers in kFactoryLlamaConfig. An unknown model type
  // throws ModelFactoryError.
  auto metadata = LLMModelFactory::shared()->loraMetadata(kFactoryLlamaConfig);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->layerCount, 2);
  EXPECT_EQ(metadata->defaultKeys.front(), "self_attn.q_proj");
  EXPECT_THROW(LLMModelFactory::shared()->loraMetadata(R"({"model_type": "none-such"})"), ModelFactoryError);
}

}  // namespace
}  // namespace orvane
