/*
 * Checks a process-wide switch that runs the query/key/value and gate/up projections of quantized
 * models through one packed layer per block. Each case builds a tiny random quantized checkpoint
 * through the harness and takes reference logits with the switch off. It then turns the switch on
 * and expects equal full and cached-decode logits. Equal data pointers on two projections' weights
 * show that they have become views of one buffer. Other tests reload different weights into an
 * already fused tree, and swap one view for a dense layer; the fused path must follow both.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneLLM/Models/DecoderPattern.h"
#include "Libraries/OrvaneLLM/Models/Llama.h"
#include "Libraries/OrvaneLLM/Models/Qwen2.h"
#include "Libraries/OrvaneLLM/Models/Qwen3.h"
#include "Platform/Array/nn/linear.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// One table row: a label for SCOPED_TRACE, the family to build, and the bit width for quantizing
// its weights. The group size stays at the harness default of 64.
struct FusionCase {
  const char* name;
  FamilyCase family;
  int bits;
};

// Built once, on first use, through a static local; every test reads the same table.
const std::vector<FusionCase>& fusionCases() {
  static const std::vector<FusionCase> cases = [] {
    // Hidden and intermediate widths of 64, 128 and 192 are all multiples of 64. Every 2-D weight
    // therefore passes the group-size check in quantizedWeights and is stored quantized.
    const FamilyCase llama{
        R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
            "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": 96,
            "rope_theta": 10000.0, "tie_word_embeddings": false})",
        [](const std::string& c) { return std::make_shared<LlamaModel>(LlamaConfiguration::decode(c)); }};
    // One key/value head with an explicit head_dim of 16, and tied embeddings, give a different
    // projection shape mix from the first family.
    const FamilyCase qwen3{
        R"({"model_type": "qwen3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 192,
            "num_attention_heads": 4, "num_key_value_heads": 1, "head_dim": 16, "rms_norm_eps": 1e-6,
            "vocab_size": 96, "rope_theta": 10000.0, "tie_word_embeddings": true})",
        [](const std::string& c) { return std::make_shared<Qwen3Model>(Qwen3Configuration::decode(c)); }};
    // Qwen 2: query, key and value carry output biases.
    const FamilyCase qwen2{
        R"({"model_type": "qwen2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
            "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 96,
            "rope_theta": 10000.0})",
        [](const std::string& c) { return std::make_shared<Qwen2Model>(Qwen2Configuration::decode(c)); }};
    // Four cases in all; only the second family is tried at 8 bits as well as 4.
    return std::vector<FusionCase>{{"llama 4-bit", llama, 4}, {"qwen3 4-bit", qwen3, 4}, {"qwen3 8-bit", qwen3, 8},
                                   {"qwen2 4-bit", qwen2, 4}};
  }();
  return cases;
}

// Restores the process-wide switch when a test ends.
class FusionSwitch {
 public:
  // Captures the switch at construction. A guard declared inside a loop body therefore restores it
  // after each case, even when an ASSERT leaves the test early.
  FusionSwitch() : saved_(quantizedProjectionFusion()) {}
  ~FusionSwitch() { setQuantizedProjectionFusion(saved_); }
  void set(bool on) { setQuantizedProjectionFusion(on); }

 private:
  bool saved_;
};

// Linear search of the module tree; an absent path returns null, which makes shareWeights false
// rather than crashing.
std::shared_ptr<mx::nn::Module> moduleAt(LanguageModel& model, const std::string& path) {
  for (auto& [key, module] : model.named_modules())
    if (key == path) return module;
  return nullptr;
}

// Whether two projections read one packed buffer (row slices of a fused layer).
bool shareWeights(LanguageModel& model, const std::string& a, const std::string& b) {
  // A missing module, or one that is not a Linear, yields false. Equal data pointers mean both
  // modules read one underlying buffer.
  auto la = std::dynamic_pointer_cast<mx::nn::Linear>(moduleAt(model, a));
  auto lb = std::dynamic_pointer_cast<mx::nn::Linear>(moduleAt(model, b));
  return la && lb && la->weight().data_shared_ptr() == lb->weight().data_shared_ptr();
}

// Seven ids, all below the vocab_size of 96 used by every case.
const std::vector<int> kPrompt = {3, 17, 42, 8, 91, 5, 60};

// Evaluated at once, so each snapshot is materialised while the current switch setting is in
// force.
mx::array logits(LanguageModel& model) {
  auto out = model(testing::tokenRow(kPrompt), nullptr);
  mx::eval(out);
  return out;
}

// Cached decode logits of the last prompt token after a prefill of the rest.
mx::array decodeLogits(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  std::vector<int> head(kPrompt.begin(), kPrompt.end() - 1);
  mx::eval(model(testing::tokenRow(head), &cache));
  auto out = model(testing::tokenRow({kPrompt.back()}), &cache);
  mx::eval(out);
  return out;
}

TEST(FusedProjections, FusedAndUnfusedGiveTheSameLogits) {
  for (const auto& c : fusionCases()) {
    SCOPED_TRACE(c.name);
    // The guard and the scratch folder are per case, so the switch and the checkpoint reset on
    // every iteration.
    FusionSwitch fusion;
    FamilyScratch scratch;
    auto model = testing::randomFamilyModel(scratch, c.family, c.bits);
    // Reference pass with fusion off; the quantized module count taken here is the baseline the
    // fused tree must keep.
    fusion.set(false);
    const auto unfused = logits(*model);
    const auto unfusedDecode = decodeLogits(*model);
    const int quantizedModules = testing::quantizedModuleCount(*model);
    // Before fusion, the query and key projections hold separate buffers.
    EXPECT_FALSE(shareWeights(*model, "model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj"));

    fusion.set(true);
    const auto fused = logits(*model);
    const auto fusedDecode = decodeLogits(*model);
    // The tree now holds views of one query/key/value and one gate/up layer per block.
    for (const std::string layer : {"model.layers.0.", "model.layers.1."}) {
      // Query shares its buffer with value, not only with the adjacent key, so all three come from
      // one packed layer. The down projection stays outside the gate/up pair.
      EXPECT_TRUE(shareWeights(*model, layer + "self_attn.q_proj", layer + "self_attn.v_proj"));
      EXPECT_TRUE(shareWeights(*model, layer + "mlp.gate_proj", layer + "mlp.up_proj"));
      EXPECT_FALSE(shareWeights(*model, layer + "mlp.gate_proj", layer + "mlp.down_proj"));
    }
    // Fusion rearranges views but neither adds nor removes quantized modules.
    EXPECT_EQ(testing::quantizedModuleCount(*model), quantizedModules);
    EXPECT_LE(testing::maxAbsDifference(fused, unfused), 1e-5f);
    EXPECT_LE(testing::maxAbsDifference(fusedDecode, unfusedDecode), 1e-5f);
    // With a prefix of 3, three tokens are prefilled and positions 3 to 6 are decoded one at a
    // time, each checked against the full pass.
    testing::expectCachedDecodeMatchesFull(*model, kPrompt, 3);

    // Switched off again, the views alone compute the same.
    fusion.set(false);
    // Compared with the first snapshot, taken before the tree was ever fused.
    EXPECT_LE(testing::maxAbsDifference(logits(*model), unfused), 1e-5f);
    // The views are what a checkpoint saves: the same weights under the same keys.
    FamilyScratch out;
    const auto file = (out.path() / "saved.safetensors").string();
    // The fused model's flattened parameters are saved and then compared key by key with a fresh
    // strict load of the untouched checkpoint in scratch.
    mx::save_safetensors(file, model->parameters().flattened());
    auto saved = mx::load_safetensors(file).first;
    auto reloaded = testing::loadFamily(scratch.path(), c.family.create);
    const auto original = reloaded->parameters().flattened();
    // Equal sizes, plus every original key being found, together prove that the key sets match
    // exactly.
    EXPECT_EQ(saved.size(), original.size());
    for (auto& [key, value] : original) {
      auto it = saved.find(key);
      ASSERT_NE(it, saved.end()) << key;
      EXPECT_TRUE(mx::array_equal(it->second, value)) << key;
    }
  }
}

TEST(FusedProjections, FollowsWeightsLoadedAfterFusion) {
  for (const auto& c : fusionCases()) {
    SCOPED_TRACE(c.name);
    FusionSwitch fusion;
    fusion.set(true);
    FamilyScratch first, second;
    auto model = testing::randomFamilyModel(first, c.family, c.bits);
    // This forward pass runs before the reload, so the reload lands in a tree that has already run
    // fused.
    const auto before = logits(*model);
    // New weights into the same (now fused) tree, as a reload does.
    auto expected = testing::randomFamilyModel(second, c.family, c.bits);
    std::ifstream in(second.path() / "config.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto base = BaseConfiguration::decode(text);
    // The same strict load as loadFamily, but into the existing model rather than a new one.
    loadWeights(second.path(), *model, base.quantization(), base.perLayerQuantization(),
                WeightFileSelection::automatic);
    fusion.set(false);
    // Reference logits come from the other model, with fusion off.
    const auto reference = logits(*expected);
    fusion.set(true);
    const auto after = logits(*model);
    // Without this, two checkpoints that happened to match would let the 1e-5 check below pass
    // vacuously.
    EXPECT_GT(testing::maxAbsDifference(before, reference), 1e-3f) << "the two checkpoints should differ";
    EXPECT_LE(testing::maxAbsDifference(after, reference), 1e-5f);
    // Fusion survives the reload.
    EXPECT_TRUE(shareWeights(*model, "model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj"));
  }
}

TEST(FusedProjections, AReplacedProjectionIsUsedAsItIs) {
  // Entry 1 is a 4-bit case, so k_proj is a QuantizedLinear whose weights can be dequantized.
  const auto& c = fusionCases()[1];
  FusionSwitch fusion;
  fusion.set(true);
  FamilyScratch scratch;
  auto model = testing::randomFamilyModel(scratch, c.family, c.bits);
  const auto before = logits(*model);
  // An adapter-style replacement: a float layer in place of one fused view.
  auto attention = moduleAt(*model, "model.layers.1.self_attn");
  auto kProj = std::dynamic_pointer_cast<mx::nn::QuantizedLinear>(moduleAt(*model, "model.layers.1.self_attn.k_proj"));
  ASSERT_TRUE(attention && kProj);
  // Scaling the dequantized key weights by -2 guarantees that the replacement computes something
  // different from the view it replaces.
  auto dense = std::make_shared<mx::nn::Linear>(
      mx::multiply(mx::dequantize(kProj->weight(), kProj->scales(), kProj->biases(), kProj->group_size(),
                                  kProj->bits()),
                   mx::array(-2.0f)));
  attention->update_module("k_proj", dense);
  const auto adapted = logits(*model);
  EXPECT_GT(testing::maxAbsDifference(adapted, before), 1e-3f);
  // The tree holds the very object that was inserted, not a copy or a re-fused view.
  EXPECT_EQ(moduleAt(*model, "model.layers.1.self_attn.k_proj"), dense);
  // The replaced projection no longer shares the packed buffer.
  EXPECT_FALSE(shareWeights(*model, "model.layers.1.self_attn.q_proj", "model.layers.1.self_attn.k_proj"));
  fusion.set(false);
  // Fusion off gives the same logits, so the fused path used the dense layer as it stands.
  EXPECT_LE(testing::maxAbsDifference(adapted, logits(*model)), 1e-5f);
  // Layer 0 keeps its fusion.
  EXPECT_TRUE(shareWeights(*model, "model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj"));
}

}  // namespace
}  // namespace orvane
