// Loading a checkpoint into a module tree: the quantization each module gets,
// the strict update, the preparation hook and the asynchronous form.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/InferenceState.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Platform/Array/io.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"
#include "Platform/Array/random.h"
#include "Platform/Log/Log.h"
#include "Tests/Libraries/OrvaneCommon/WeightTestSupport.h"

namespace orvane {
namespace {

using mx::nn::Embedding;
using mx::nn::Linear;
using mx::nn::QuantizedEmbedding;
using mx::nn::QuantizedLinear;
using testing::ScratchDirectory;

// A hidden width of 64 equals the quantization group size of 64, so each weight row forms exactly
// one group.
constexpr int kHidden = 64;
constexpr int kVocab = 64;
constexpr int kExperts = 4;

// Registers two bias-free linears, so their checkpoint keys are "layers.<i>.q_proj.weight" and
// "layers.<i>.gate.weight" and nothing else.
class Block : public mx::nn::Module {
 public:
  Block() {
    register_module("q_proj", q_proj);
    register_module("gate", gate);
  }
  std::shared_ptr<Linear> q_proj = std::make_shared<Linear>(kHidden, kHidden, false);
  std::shared_ptr<Linear> gate = std::make_shared<Linear>(kHidden, kExperts, false);
};

// Registered names give the key prefixes "embed_tokens", "layers.<i>" and "lm_head". prepare
// returns the input text as tokens, and newCache returns no caches, so only the weight-related
// behaviour matters.
class ToyModel : public LanguageModel {
 public:
  explicit ToyModel(int layerCount = 2) {
    register_module("embed_tokens", embed_tokens);
    for (int i = 0; i < layerCount; ++i) layers.push_back(std::make_shared<Block>());
    register_modules("layers", layers);
    register_module("lm_head", lm_head);
  }
  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  KVCacheList newCache(const std::optional<GenerateParameters>&) override { return {}; }
  using LanguageModel::sanitize;
  // The checkpoint carries "rotary_emb.inv_freq", which has no module. Erasing it here keeps the
  // strict update from rejecting it.
  WeightMap sanitize(WeightMap weights) override {
    weights.erase("rotary_emb.inv_freq");
    return weights;
  }

  std::shared_ptr<Embedding> embed_tokens = std::make_shared<Embedding>(kVocab, kHidden);
  std::vector<std::shared_ptr<Block>> layers;
  std::shared_ptr<Linear> lm_head = std::make_shared<Linear>(kHidden, kVocab, false);
};

mx::array randomMatrix(int rows, int cols, uint64_t seed) {
  // A fixed seed gives a reproducible normal matrix (standard deviation 0.5), which is then stored
  // as bfloat16 like the checkpoint tensors.
  return mx::astype(mx::random::normal({rows, cols}, mx::float32, 0.0, 0.5, mx::random::key(seed)), mx::bfloat16);
}

// The checkpoint layout: P.weight/P.scales/P.biases for a quantized module.
void putQuantized(std::vector<std::pair<std::string, mx::array>>& out, const std::string& path, const mx::array& w,
                  int bits) {
  // Group size 64 is fixed, so the width must be a multiple of 64. parts[0..2] are the packed
  // weight, the scales and the biases.
  auto parts = mx::quantize(w, 64, bits);
  out.emplace_back(path + ".weight", parts[0]);
  out.emplace_back(path + ".scales", parts[1]);
  out.emplace_back(path + ".biases", parts[2]);
}

// tensors is exactly what gets written. originals keeps each module's unquantized bfloat16 matrix
// by module path, for reference products.
struct ToyCheckpoint {
  std::vector<std::pair<std::string, mx::array>> tensors;
  std::unordered_map<std::string, mx::array> originals;
};

// Embedding and projections 4-bit, lm_head 8-bit, router gates plain.
ToyCheckpoint toyCheckpoint(int layerCount = 2) {
  ToyCheckpoint c;
  // The seed advances once per module, so every matrix differs but each run reproduces the same
  // values.
  uint64_t seed = 1;
  auto add = [&](const std::string& path, int rows, int cols, int bits) {
    auto w = randomMatrix(rows, cols, seed++);
    c.originals.emplace(path, w);
    // bits == 0 marks a module stored plain, as a single ".weight" tensor.
    if (bits) putQuantized(c.tensors, path, w, bits);
    else c.tensors.emplace_back(path + ".weight", w);
  };
  add("embed_tokens", kVocab, kHidden, 4);
  for (int i = 0; i < layerCount; ++i) {
    add("layers." + std::to_string(i) + ".q_proj", kHidden, kHidden, 4);
    add("layers." + std::to_string(i) + ".gate", kExperts, kHidden, 0);
  }
  add("lm_head", kVocab, kHidden, 8);
  // An extra tensor that the model's sanitize removes.
  c.tensors.emplace_back("rotary_emb.inv_freq", mx::ones({8}));
  return c;
}

// Two shards with an index, split in the middle of the tensor list.
void writeSharded(const ScratchDirectory& dir, const std::vector<std::pair<std::string, mx::array>>& tensors) {
  // toyCheckpoint(1) has 11 tensors: 3 for the embedding, 3 for q_proj, 1 for gate, 3 for lm_head
  // and 1 inv_freq. So half = 5, and the first shard takes five tensors.
  const size_t half = tensors.size() / 2;
  std::vector<std::pair<std::string, mx::array>> first(tensors.begin(), tensors.begin() + long(half));
  std::vector<std::pair<std::string, mx::array>> second(tensors.begin() + long(half), tensors.end());
  mx::save_safetensors((dir / "model-00001-of-00002.safetensors").string(), first, {{"format", "mlx"}});
  mx::save_safetensors((dir / "model-00002-of-00002.safetensors").string(), second, {{"format", "mlx"}});
  std::string map;
  for (size_t i = 0; i < tensors.size(); ++i)
    map.append(i ? ",\"" : "\"").append(tensors[i].first).append(i < half ? "\": \"model-00001" : "\": \"model-00002").append("-of-00002.safetensors\"");
  dir.write(kSafetensorsIndexFileName, "{\"weight_map\": {" + map + "}}");
}

// Wraps the quantization JSON in a minimal configuration and returns its per-layer view. The
// dereference requires the decoded configuration to have one.
BaseConfiguration::PerLayerQuantization perLayer(const std::string& quantizationJSON) {
  auto configuration = BaseConfiguration::decode("{\"model_type\": \"toy\", \"quantization\": " + quantizationJSON + "}");
  return *configuration.perLayerQuantization();
}

// Double-precision x W^T for a [1, K] input.
std::vector<double> referenceProduct(const mx::array& x, const mx::array& w) {
  const auto xf = mx::astype(x, mx::float32);
  const auto wf = mx::astype(w, mx::float32);
  // n is the output count (rows of W) and k the input width. W is read row-major, so element (i,
  // j) lies at i * k + j.
  const int n = wf.shape(0), k = wf.shape(1);
  std::vector<double> out(size_t(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) out[size_t(i)] += double(xf.data<float>()[j]) * double(wf.data<float>()[i * k + j]);
  return out;
}

// Checks the flattened result element by element against the expected values within the tolerance.
// The index is printed with any failure.
void expectNear(const mx::array& got, const std::vector<double>& expected, double tolerance) {
  const auto g = mx::astype(mx::reshape(got, {-1}), mx::float32);
  ASSERT_EQ(size_t(g.size()), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(g.data<float>()[i], expected[i], tolerance) << i;
}

// Finds the three stored parts of the module by exact name and dequantizes them with group size
// 64. A missing part throws runtime_error naming it.
mx::array dequantized(const ToyCheckpoint& c, const std::string& path, int bits) {
  auto find = [&](const std::string& name) {
    for (const auto& [n, a] : c.tensors)
      if (n == name) return a;
    throw std::runtime_error(name);
  };
  return mx::dequantize(find(path + ".weight"), find(path + ".scales"), find(path + ".biases"), 64, bits);
}

TEST(WeightLoadingTest, PerLayerConfigurationQuantizesExactlyTheStoredModules) {
  ScratchDirectory dir;
  const auto checkpoint = toyCheckpoint();
  writeSharded(dir, checkpoint.tensors);
  ToyModel model;
  // layers.1.gate has no entry: it stays plain because the checkpoint has no scales for it.
  loadWeights(dir.path(), model, std::nullopt,
              perLayer(R"({"group_size": 64, "bits": 4, "lm_head": {"group_size": 64, "bits": 8},
                          "layers.0.gate": false})"),
              WeightFileSelection::automatic);

  // The per-layer entry gives lm_head 8 bits, overriding the 4-bit default.
  auto head = std::dynamic_pointer_cast<QuantizedLinear>(model.lm_head);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->bits(), 8);
  auto embed = std::dynamic_pointer_cast<QuantizedEmbedding>(model.embed_tokens);
  ASSERT_TRUE(embed);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto q = std::dynamic_pointer_cast<QuantizedLinear>(model.layers[size_t(i)]->q_proj);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->bits(), 4);
    EXPECT_EQ(q->group_size(), 64);
    // Neither gate is quantized: layer 0 is switched off by its false entry, and layer 1 has no
    // scales.
    EXPECT_FALSE(std::dynamic_pointer_cast<QuantizedLinear>(model.layers[size_t(i)]->gate));
  }

  const auto x = mx::random::normal({1, kHidden}, mx::float32, 0.0, 1.0, mx::random::key(99));
  // Quantized layers are checked against the dequantized checkpoint, not the originals. The loaded
  // module must reproduce the stored quantization, with only arithmetic error allowed (2e-2).
  expectNear((*model.layers[0]->q_proj)(x), referenceProduct(x, dequantized(checkpoint, "layers.0.q_proj", 4)), 2e-2);
  expectNear((*model.lm_head)(x), referenceProduct(x, dequantized(checkpoint, "lm_head", 8)), 2e-2);
  expectNear((*model.layers[1]->gate)(x), referenceProduct(x, checkpoint.originals.at("layers.1.gate")), 2e-2);
  // Token 3 must return row 3 of the dequantized table, found at flat offsets 3 × 64 + j.
  const auto row = (*model.embed_tokens)(mx::array({3}, {1}, mx::int32));
  const auto table = mx::astype(dequantized(checkpoint, "embed_tokens", 4), mx::float32);
  std::vector<double> expectedRow;
  for (int j = 0; j < kHidden; ++j) expectedRow.push_back(table.data<float>()[3 * kHidden + j]);
  expectNear(row, expectedRow, 1e-2);
}

TEST(WeightLoadingTest, TopLevelQuantizationAppliesToEveryModuleWithScales) {
  ScratchDirectory dir;
  auto checkpoint = toyCheckpoint(1);
  // Without a per-layer view every stored module must match the one setting.
  for (auto it = checkpoint.tensors.begin(); it != checkpoint.tensors.end();)
    it = it->first.starts_with("lm_head") ? checkpoint.tensors.erase(it) : it + 1;
  // lm_head is re-stored at 4 bits, so every quantized module matches the single (64, 4) setting.
  putQuantized(checkpoint.tensors, "lm_head", checkpoint.originals.at("lm_head"), 4);
  writeSharded(dir, checkpoint.tensors);
  ToyModel model(1);
  // Only the top-level setting is passed; the per-layer view is nullopt.
  loadWeights(dir.path(), model, BaseConfiguration::Quantization(64, 4), std::nullopt, WeightFileSelection::automatic);
  EXPECT_EQ(std::dynamic_pointer_cast<QuantizedLinear>(model.lm_head)->bits(), 4);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedLinear>(model.layers[0]->q_proj));
  // The gate has no scales in the checkpoint, so the top-level setting doesn't touch it.
  EXPECT_FALSE(std::dynamic_pointer_cast<QuantizedLinear>(model.layers[0]->gate));
}

TEST(WeightLoadingTest, QuantizationChoiceTable) {
  // Only the presence of the "<module>.scales" keys matters here. The scalar values are never
  // used, and "d" has none.
  WeightMap weights{{"a.scales", mx::array(0.0f)}, {"b.scales", mx::array(0.0f)}, {"c.scales", mx::array(0.0f)}};
  const BaseConfiguration::Quantization top(32, 2), fallback(64, 4), head(64, 8, QuantizationMode::mxfp8);
  const BaseConfiguration::PerLayerQuantization view(
      fallback, {{"a", BaseConfiguration::QuantizationOption::quantize(head)},
                 {"b", BaseConfiguration::QuantizationOption::skip()}});
  EXPECT_EQ(quantizationForModule("a", weights, top, view), head);
  EXPECT_EQ(quantizationForModule("b", weights, top, view), std::nullopt);
  EXPECT_EQ(quantizationForModule("c", weights, top, view), fallback);  // the top level is not consulted
  EXPECT_EQ(quantizationForModule("d", weights, top, view), std::nullopt);  // no scales
  // Without a per-layer view, a module with scales takes the top-level setting.
  EXPECT_EQ(quantizationForModule("c", weights, top, std::nullopt), top);
  EXPECT_EQ(quantizationForModule("c", weights, std::nullopt, std::nullopt), std::nullopt);
  // A default-constructed view also takes precedence over the top level, and the test expects no
  // quantization from it.
  EXPECT_EQ(quantizationForModule("c", weights, top, BaseConfiguration::PerLayerQuantization()), std::nullopt);
}

// Returns the key of the first UpdateError thrown by load, or the sentinel "<no error>" if nothing
// is thrown. Other exception types propagate and fail the test.
std::string updateErrorKey(const std::function<void()>& load) {
  try {
    load();
  } catch (const mx::nn::UpdateError& e) {
    return e.key();
  }
  return "<no error>";
}

TEST(WeightLoadingTest, StrictUpdateNamesTheOffendingKey) {
  const auto config = R"({"group_size": 64, "bits": 4, "lm_head": {"group_size": 64, "bits": 8}})";
  {
    ScratchDirectory dir;
    auto checkpoint = toyCheckpoint(1);
    // This key has no matching parameter in the model, so the strict update must name it.
    checkpoint.tensors.emplace_back("layers.0.unknown.weight", mx::ones({2}));
    writeSharded(dir, checkpoint.tensors);
    ToyModel model(1);
    EXPECT_EQ(updateErrorKey([&] {
                loadWeights(dir.path(), model, std::nullopt, perLayer(config), WeightFileSelection::automatic);
              }),
              "layers.0.unknown.weight");
  }
  {
    ScratchDirectory dir;
    auto checkpoint = toyCheckpoint(1);
    // Drops the only stored gate tensor, leaving layers.0.gate.weight unset.
    std::erase_if(checkpoint.tensors, [](const auto& t) { return t.first == "layers.0.gate.weight"; });
    writeSharded(dir, checkpoint.tensors);
    ToyModel model(1);
    EXPECT_EQ(updateErrorKey([&] {
                loadWeights(dir.path(), model, std::nullopt, perLayer(config), WeightFileSelection::automatic);
              }),
              "layers.0.gate.weight");
  }
  {
    // The configuration says 4 bits for lm_head, the checkpoint holds 8.
    ScratchDirectory dir;
    // Packed 4-bit and 8-bit weights have different shapes, so the update rejects lm_head.weight.
    writeSharded(dir, toyCheckpoint(1).tensors);
    ToyModel model(1);
    EXPECT_EQ(updateErrorKey([&] {
                loadWeights(dir.path(), model, std::nullopt, perLayer(R"({"group_size": 64, "bits": 4})"),
                            WeightFileSelection::automatic);
              }),
              "lm_head.weight");
  }
  {
    // No weight files: every parameter is left unset.
    ScratchDirectory dir;
    ToyModel model(1);
    // Only that some key is reported is checked, not which one.
    EXPECT_NE(updateErrorKey([&] {
                loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic);
              }),
              "<no error>");
  }
}

TEST(WeightLoadingTest, BadQuantizationSettingsAreAnErrorNotACrash) {
  ScratchDirectory dir;
  writeSharded(dir, toyCheckpoint(1).tensors);
  // The settings are: group size 0, 99 bits, and 4294967300 bits, which is 2^32 + 4 and would read
  // as 4 if cut to 32 bits. Each load must throw rather than crash.
  for (const char* config : {R"({"group_size": 0, "bits": 4})", R"({"group_size": 64, "bits": 99})",
                             R"({"group_size": 64, "bits": 4294967300})"}) {
    SCOPED_TRACE(config);
    ToyModel model(1);
    EXPECT_ANY_THROW(loadWeights(dir.path(), model, std::nullopt, perLayer(config), WeightFileSelection::automatic));
  }
}

// Captures log lines written while it lives.
class LogCapture {
 public:
  // tmpfile gives an unnamed file that is removed on close. Log output is redirected to its
  // descriptor for the capture's lifetime.
  LogCapture() : file_(std::tmpfile()) { platform::setLogDescriptor(fileno(file_)); }
  ~LogCapture() {
    // The descriptor goes back to stderr before the file is closed, so the logger is not left
    // pointing at a closed descriptor.
    platform::setLogDescriptor(STDERR_FILENO);
    std::fclose(file_);
  }
  std::vector<std::string> lines() const {
    // Flushes and rewinds so every line written so far is read from the start. Each line keeps its
    // newline, and a line longer than 4095 characters is split into several entries.
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file_)) out.emplace_back(buffer);
    return out;
  }

 private:
  FILE* file_;
};

class FailingModel : public ToyModel {
 public:
  using ToyModel::ToyModel;
  // Counts each call of the preparation hook and always throws.
  void prepare() override {
    ++calls;
    throw std::runtime_error("fusion failed");
  }
  int calls = 0;
};

TEST(WeightLoadingTest, AFailingHookIsLoggedOnceAndTheLoadFinishes) {
  ScratchDirectory dir;
  writeSharded(dir, toyCheckpoint(1).tensors);
  FailingModel model(1);
  LogCapture capture;
  loadWeights(dir.path(), model, std::nullopt,
              perLayer(R"({"group_size": 64, "bits": 4, "lm_head": {"group_size": 64, "bits": 8}})"),
              WeightFileSelection::automatic);
  // The hook runs exactly once per load, even though it fails.
  EXPECT_EQ(model.calls, 1);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The single line must carry the tag and the model's qualified type name followed by the
  // exception text.
  EXPECT_NE(lines[0].find("orvane-lm [inference-state]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Failed to prepare inference state for orvane::(anonymous namespace)::FailingModel: "
                          "fusion failed"),
            std::string::npos)
      << lines[0];
  // The load still completes after the failure: lm_head ends up quantized.
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedLinear>(model.lm_head));
}

TEST(InferenceStateTest, ReportsAndMaterializes) {
  ToyModel plain(1);
  // ToyModel doesn't override the parameterless hook, so preparation is expected to succeed.
  EXPECT_TRUE(prepareInferenceState(plain).succeeded());

  FailingModel failing(1);
  LogCapture capture;
  // The report collects the failure instead of throwing it: type name, exception text and the
  // stored exception.
  const auto report = materializeModelForInference(failing);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_FALSE(report.succeeded());
  EXPECT_EQ(report.failures[0].modelType, "orvane::(anonymous namespace)::FailingModel");
  EXPECT_EQ(report.failures[0].description, "fusion failed");
  EXPECT_TRUE(report.failures[0].error);
  // Evaluated despite the failure: no parameter is left deferred.
  bool deferred = false;
  failing.visit_parameters([&](const std::string&, mx::nn::Parameter& p) { deferred |= p.is_deferred(); });
  EXPECT_FALSE(deferred);
  // materializeModelForInference logs the failure exactly once.
  EXPECT_EQ(capture.lines().size(), 1u);

  BaseLanguageModel bare;  // no hook at all
  EXPECT_TRUE(prepareInferenceState(bare).succeeded());
}

TEST(WeightLoadingTest, AsynchronousFormLoadsAndReportsTheSameErrors) {
  ScratchDirectory dir;
  writeSharded(dir, toyCheckpoint(1).tensors);
  const auto config = perLayer(R"({"group_size": 64, "bits": 4, "lm_head": {"group_size": 64, "bits": 8}})");
  auto model = std::make_shared<ToyModel>(1);
  // value() waits for the task; the load must complete without error.
  loadWeightsAsync(dir.path(), model, std::nullopt, config, WeightFileSelection::automatic).value();
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedLinear>(model->lm_head));

  auto wrong = std::make_shared<ToyModel>(1);
  auto task = loadWeightsAsync(dir.path(), wrong, std::nullopt, perLayer(R"({"group_size": 64, "bits": 4})"),
                               WeightFileSelection::automatic);
  // The UpdateError from the background load reaches the caller through value(), naming the same
  // key as the synchronous form.
  EXPECT_EQ(updateErrorKey([&] { task.value(); }), "lm_head.weight");
}

TEST(WeightLoadingTest, FilterLMHeadWeights) {
  const WeightMap weights{{"lm_head.weight", mx::array(1.0f)},
                          {"model.lm_head.bias", mx::array(1.0f)},
                          {"lm_head_norm.weight", mx::array(1.0f)},
                          {"model..lm_head", mx::array(1.0f)},
                          {"embed.weight", mx::array(1.0f)}};
  auto keys = [](const WeightMap& w) {
    std::set<std::string> k;
    for (const auto& [name, a] : w) k.insert(name);
    return k;
  };
  // Dot-separated components are matched exactly. Keys with a component equal to "lm_head" are
  // removed, including "model..lm_head". "lm_head_norm.weight" is kept.
  EXPECT_EQ(keys(filterLMHeadWeights(weights, true)), (std::set<std::string>{"lm_head_norm.weight", "embed.weight"}));
  // With false, all five keys are kept.
  EXPECT_EQ(keys(filterLMHeadWeights(weights, false)).size(), 5u);
}

}  // namespace
}  // namespace orvane
