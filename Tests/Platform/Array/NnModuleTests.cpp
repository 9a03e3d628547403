/*
 * Exercises the module tree on a small two-layer model: flattening parameter paths and rebuilding
 * them, update checks that report the kind of error and the offending key and shapes, update hooks
 * overridden by subclasses, deferred parameters that allocate only when read, replacing modules by
 * path, freezing, and quantizing with a save and reload through a safetensors file. Several tests
 * compare array ids, which shows that update stores the given arrays as they are.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Platform/Array/io.h"
#include "Platform/Array/memory.h"
#include "Platform/Array/random.h"
#include "Tests/Platform/Array/NnTinyLlama.h"

namespace mx::test {
namespace {

using nn::UpdateError;
using nn::VerifyUpdate;

std::shared_ptr<TinyLlama> make_model(TinyConfig c = {}) {
  auto m = std::make_shared<TinyLlama>(c);
  eval(*m);
  return m;
}

// Random values for every parameter, as a checkpoint would hold them.
std::vector<std::pair<std::string, array>> random_weights(nn::Module& m, uint64_t seed) {
  random::seed(seed);
  std::vector<std::pair<std::string, array>> out;
  m.visit_parameters([&](const std::string& path, nn::Parameter& p) {
    out.emplace_back(path, random::normal(p.shape(), float32, 0.0, 0.2));
  });
  return out;
}

size_t resident_bytes() {
  // The second field of statm is the resident page count, converted to bytes with the page size.
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

TEST(NnModule, FlattenUnflattenRoundTrip) {
  auto m = make_model();
  const auto flat = m->parameters().flattened();
  // 21 entries: the embedding, 9 per layer in 2 layers, the final norm and lm_head.
  ASSERT_EQ(flat.size(), 1u + 2u * 9u + 1u + 1u);
  EXPECT_EQ(flat.front().first, "model.embed_tokens.weight");
  EXPECT_EQ(flat[1].first, "model.layers.0.self_attn.q_proj.weight");
  EXPECT_EQ(flat.back().first, "lm_head.weight");
  // Rebuilding the tree from the flat pairs and flattening it again keeps both the key order and
  // the exact arrays.
  const auto again = nn::ModuleParameters::unflattened(flat).flattened();
  ASSERT_EQ(again.size(), flat.size());
  for (size_t i = 0; i < flat.size(); ++i) {
    EXPECT_EQ(again[i].first, flat[i].first);
    EXPECT_EQ(again[i].second.id(), flat[i].second.id());
  }
  // The tree indexes layers as a list.
  const auto tree = m->parameters();
  const auto* layers = tree.find("model")->as_dict()->find("layers");
  ASSERT_TRUE(layers && layers->as_list());
  EXPECT_EQ(layers->as_list()->size(), 2u);

  const auto named = m->named_modules();
  EXPECT_EQ(named.front().first, "");
  EXPECT_EQ(named[1].first, "model");
  const auto leaves = m->leaf_modules().flattened();
  // Here each leaf module holds exactly one parameter, so leaves and parameters both count 21.
  EXPECT_EQ(leaves.size(), 1u + 2u * 9u + 1u + 1u);
  EXPECT_EQ(m->children().size(), 2u);
}

TEST(NnModule, UnflattenRejectsMalformedKeys) {
  const array a = zeros({1});
  // The rejected keys are an empty path component, a list index at the root, an index too large to
  // accept, and an empty key.
  for (const char* key : {"a..b", "0.weight", "a.99999999.b", ""})
    EXPECT_THROW(nn::ModuleParameters::unflattened({{key, a}}), std::invalid_argument) << key;
  // A duplicated key is rejected, as is one parent used as both a list (index 0) and a dict (key
  // b).
  EXPECT_THROW(nn::ModuleParameters::unflattened({{"a.b", a}, {"a.b", a}}), std::invalid_argument);
  EXPECT_THROW(nn::ModuleParameters::unflattened({{"a.0", a}, {"a.b", a}}), std::invalid_argument);
}

TEST(NnModule, FullUpdateAppliesWeights) {
  auto m = std::make_shared<TinyLlama>(TinyConfig{});
  const auto weights = random_weights(*m, 3);
  // VerifyUpdate::all requires every key to be used, every parameter to be set and every shape to
  // match.
  m->update(nn::ModuleParameters::unflattened(weights), VerifyUpdate::all);
  const auto flat = m->parameters().flattened();
  for (size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flat[i].second.id(), weights[i].second.id()) << flat[i].first;
}

TEST(NnModule, StrictUpdateErrorsNameKeyAndShapes) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::pair<std::string, array>>&)> edit;
    UpdateError::Kind kind;
    std::vector<std::string> in_message;
  };
  // Each case edits a full valid weight list and expects one error kind. The message must contain
  // the key and the shapes, written as (3,5).
  const std::vector<Case> cases = {
      {"unused key",
       [](auto& w) { w.emplace_back("model.layers.1.mlp.bogus.weight", zeros({3, 5})); },
       UpdateError::Kind::unhandledKeys,
       {"model.layers.1.mlp.bogus.weight", "(3,5)"}},
      {"layer past the end",
       [](auto& w) { w.emplace_back("model.layers.2.input_layernorm.weight", zeros({32})); },
       UpdateError::Kind::unhandledKeys,
       {"model.layers.2.input_layernorm.weight"}},
      {"parameter left unset",
       [](auto& w) {
         // Removing one weight leaves that parameter unset; the error names it with its expected
         // shape (16,32).
         std::erase_if(w, [](const auto& e) { return e.first == "model.layers.1.self_attn.k_proj.weight"; });
       },
       UpdateError::Kind::keyNotFound,
       {"model.layers.1.self_attn.k_proj.weight", "(16,32)"}},
      {"shape mismatch",
       [](auto& w) {
         for (auto& e : w)
           if (e.first == "model.layers.0.mlp.up_proj.weight") e.second = zeros({64, 31});
       },
       UpdateError::Kind::mismatchedSize,
       {"model.layers.0.mlp.up_proj.weight", "(64,32)", "(64,31)"}},
      {"array where a module is",
       [](auto& w) {
         // An array is placed where the tree has a module, so the two container kinds disagree.
         std::erase_if(w, [](const auto& e) { return e.first == "model.norm.weight"; });
         w.emplace_back("model.norm", zeros({32}));
       },
       UpdateError::Kind::mismatchedContainers,
       {"model.norm"}},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<TinyLlama>(TinyConfig{});
    auto weights = random_weights(*m, 5);
    c.edit(weights);
    try {
      m->update(nn::ModuleParameters::unflattened(weights), VerifyUpdate::all);
      // This line is reached only when update did not throw.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      for (const auto& part : c.in_message)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(NnModule, NoUnusedKeysKeepsInitialValues) {
  auto m = make_model();
  const auto before = m->parameters().flattened();
  const array replacement = ones({48, 32});
  // In this mode parameters missing from the update keep their values, and only the given key is
  // replaced.
  m->update(nn::ModuleParameters::unflattened({{"model.embed_tokens.weight", replacement}}),
            VerifyUpdate::noUnusedKeys);
  const auto after = m->parameters().flattened();
  EXPECT_EQ(after[0].second.id(), replacement.id());
  for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i].second.id(), before[i].second.id());
  // Unknown keys still fail; shapes are not checked in this mode.
  EXPECT_THROW(m->update(nn::ModuleParameters::unflattened({{"model.extra", replacement}}), VerifyUpdate::noUnusedKeys),
               UpdateError);
  // A {7} array for a 32-wide norm passes, because shapes are not compared in this mode.
  EXPECT_NO_THROW(m->update(nn::ModuleParameters::unflattened({{"model.norm.weight", zeros({7})}}),
                            VerifyUpdate::noUnusedKeys));
  // Without checks unknown keys are ignored.
  EXPECT_NO_THROW(m->update(nn::ModuleParameters::unflattened({{"model.extra", replacement}}), VerifyUpdate::none));
}

// A layer that fills one parameter itself accepts its absence.
class SinkLayer : public nn::Module {
 public:
  SinkLayer() {
    register_parameter("weight", weight_);
    register_parameter("sink", sink_);
    weight_ = zeros({2});
    sink_ = ones({2});
  }
  // This hook runs for a parameter the update does not supply. Skipping "sink" lets it be absent,
  // while a missing "weight" still goes to the base behaviour and fails.
  void update_missing(const std::string& key, const nn::Parameter& p, VerifyUpdate verify, const Path& path,
                      const Path& modulePath) override {
    if (key != "sink") Module::update_missing(key, p, verify, path, modulePath);
  }
  nn::Parameter weight_, sink_;
};

// A layer that reacts to updates of its subtree, also when they fail.
class WatchingLayer : public nn::Module {
 public:
  WatchingLayer() : inner(std::make_shared<SinkLayer>()) { register_module("inner", inner); }
  using Module::update;
  // The call is counted and its path recorded before delegating. A failing update is counted and
  // then rethrown, so the caller still sees it.
  void update(const nn::ModuleParameters& parameters, VerifyUpdate verify, const Path& path,
              const Path& modulePath) override {
    ++updates;
    seen_path = path;
    try {
      Module::update(parameters, verify, path, modulePath);
    } catch (...) {
      ++failures;
      throw;
    }
  }
  std::shared_ptr<SinkLayer> inner;
  int updates = 0, failures = 0;
  Path seen_path;
};

TEST(NnModule, UpdateHooks) {
  auto m = std::make_shared<SinkLayer>();
  // Only weight is supplied, which is allowed because sink may be missing. Supplying only sink
  // leaves weight missing and throws.
  EXPECT_NO_THROW(m->update(nn::ModuleParameters::unflattened({{"weight", ones({2})}})));
  EXPECT_THROW(m->update(nn::ModuleParameters::unflattened({{"sink", ones({2})}})), UpdateError);

  class Parent : public nn::Module {
   public:
    Parent() : child(std::make_shared<WatchingLayer>()) { register_module("child", child); }
    std::shared_ptr<WatchingLayer> child;
  };
  auto parent = std::make_shared<Parent>();
  parent->update(nn::ModuleParameters::unflattened({{"child.inner.weight", ones({2})}}));
  EXPECT_EQ(parent->child->updates, 1);
  // The hook receives the path of its own module within the parent, here just "child".
  EXPECT_EQ(parent->child->seen_path, (nn::Module::Path{"child"}));
  // A {3} array for the 2-element weight fails inside the child's subtree; the child counts the
  // failure and the error still reaches the caller.
  EXPECT_THROW(parent->update(nn::ModuleParameters::unflattened({{"child.inner.weight", ones({3})}})), UpdateError);
  EXPECT_EQ(parent->child->failures, 1);
}

TEST(NnModule, DeferredParametersAllocateOnFirstRead) {
  class Stack : public nn::Module {
   public:
    Stack() {
      // Each 4096 x 4096 float32 weight is 64 MiB, so eager allocation would need about 1.5 GiB.
      for (int i = 0; i < 24; ++i) layers.push_back(std::make_shared<nn::Linear>(4096, 4096));
      register_modules("layers", layers);
    }
    std::vector<std::shared_ptr<nn::Linear>> layers;
  };
  reset_peak_memory();
  const size_t peak_before = get_peak_memory(), rss_before = resident_bytes();
  auto stack = std::make_shared<Stack>();  // 24 * 64 MiB if eager
  EXPECT_LT(get_peak_memory() - peak_before, size_t(50) << 20);
  // min keeps the subtraction from wrapping when resident memory has shrunk since rss_before.
  EXPECT_LT(resident_bytes() - std::min(resident_bytes(), rss_before), size_t(50) << 20);
  EXPECT_EQ(stack->parameter_count(), size_t(24) * (4096 * 4096 + 4096));

  // Reading layer 3's weight materialises it. Its entries stay within 1/64 = 1/sqrt(4096).
  const array& w = stack->layers[3]->weight();
  EXPECT_EQ(w.shape(), (Shape{4096, 4096}));
  EXPECT_LE(max(abs(w)).item<float>(), 1.0f / 64.0f);
  size_t deferred = 0;
  stack->visit_parameters([&](const std::string&, nn::Parameter& p) { deferred += p.is_deferred(); });
  // 24 layers with a weight and a bias each give 48 parameters; only the one read above is no
  // longer deferred.
  EXPECT_EQ(deferred, 24u * 2u - 1u);
  // The draw itself needs scratch of the same size; far below 24 layers' worth.
  EXPECT_LT(get_peak_memory() - peak_before, size_t(200) << 20);

  // Loading replaces a deferred parameter without computing it.
  stack->update(nn::ModuleParameters::unflattened({{"layers.5.bias", zeros({4096})}}), VerifyUpdate::noUnusedKeys);
  // Only the bias was supplied, so the weight of layer 5 is still deferred.
  EXPECT_TRUE(stack->layers[5]->weight_parameter().is_deferred());
  EXPECT_FALSE(stack->layers[5]->bias_parameter().is_deferred());
}

TEST(NnModule, UpdateModulesReplacesByPath) {
  auto m = make_model();
  auto replacement = std::make_shared<nn::Linear>(32, 32, true);
  // The update installs the given module object itself at that path, so the pointers compare
  // equal.
  m->update(nn::ModuleChildren::unflattened({{"model.layers.1.self_attn.q_proj", replacement}}));
  EXPECT_EQ(m->model->layers[1]->self_attn->q_proj, replacement);
  auto block = std::make_shared<TinyBlock>(TinyConfig{});
  m->update(nn::ModuleChildren::unflattened({{"model.layers.0", block}}));
  EXPECT_EQ(m->model->layers[0], block);

  // A module of the wrong kind, or a path naming no slot under noUnusedKeys.
  EXPECT_THROW(m->update(nn::ModuleChildren::unflattened({{"model.norm", replacement}})), UpdateError);
  EXPECT_THROW(m->update(nn::ModuleChildren::unflattened({{"model.layers.0.nope", replacement}}),
                         VerifyUpdate::noUnusedKeys),
               UpdateError);
  // Only layers 0 and 1 exist, so path model.layers.7 names no slot.
  EXPECT_THROW(m->update(nn::ModuleChildren::unflattened({{"model.layers.7", block}}), VerifyUpdate::noUnusedKeys),
               UpdateError);
}

TEST(NnModule, FreezeAndTrain) {
  auto m = make_model();
  // Freezing hides every parameter from trainable_parameters but keeps all 21 in parameters.
  m->freeze();
  EXPECT_TRUE(m->trainable_parameters().flattened().empty());
  EXPECT_EQ(m->parameters().flattened().size(), 21u);
  m->unfreeze();
  EXPECT_EQ(m->trainable_parameters().flattened().size(), 21u);

  // This freezes only the parameters named weight below the attention module, which leaves 21 - 4
  // = 17 trainable.
  m->model->layers[0]->self_attn->freeze(true, std::vector<std::string>{"weight"});
  EXPECT_EQ(m->trainable_parameters().flattened().size(), 17u);
  // The norm has no bias: with the third argument true an unknown name throws, and with it false
  // the name is ignored.
  EXPECT_THROW(m->model->norm->freeze(false, std::vector<std::string>{"bias"}, true), nn::FreezeError);
  EXPECT_NO_THROW(m->model->norm->freeze(false, std::vector<std::string>{"bias"}, false));

  // A model starts in training mode, and train(false) reaches its submodules.
  EXPECT_TRUE(m->training());
  m->train(false);
  EXPECT_FALSE(m->model->layers[1]->mlp->training());
}

TEST(NnQuantize, QuantizedLayersStayFrozen) {
  auto linear = std::make_shared<nn::Linear>(64, 16);
  // The Linear is quantized with groups of 32 and 4 bits; an RMSNorm is not quantizable and yields
  // nothing.
  auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(nn::quantize_single(linear, 32, 4));
  ASSERT_TRUE(q);
  EXPECT_FALSE(nn::is_quantizable(*q));
  EXPECT_TRUE(nn::is_quantizable(*linear));
  EXPECT_FALSE(nn::quantize_single(std::make_shared<nn::RMSNorm>(8)));
  EXPECT_TRUE(q->trainable_parameters().flattened().empty());
  q->unfreeze();
  // Quantized weights stay frozen even after unfreeze.
  EXPECT_TRUE(q->trainable_parameters().flattened().empty());
  EXPECT_EQ(q->shape(), (std::pair<int, int>{16, 64}));
  // Quantizing a deferred layer stays deferred and quantizes on first read.
  EXPECT_TRUE(q->weight_parameter().is_deferred());
  // 64 inputs at 4 bits fill 8 columns of 32 bits, and 64/32 = 2 groups give 2 scales per row.
  EXPECT_EQ(q->weight().shape(), (Shape{16, 8}));
  EXPECT_EQ(q->scales().shape(), (Shape{16, 2}));
  const array x = random::normal({3, 64});
  EXPECT_LT(max_abs_diff((*q)(x), (*linear)(x)), 0.1);
}

// The loader's rule: quantize exactly the modules whose checkpoint holds scales.
nn::QuantizePredicate checkpoint_rule(const std::unordered_map<std::string, array>& weights, nn::QuantizationSpec spec) {
  // The predicate captures weights by reference, so the map must outlive every call of the
  // predicate.
  return [&weights, spec](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSpec> {
    if (!weights.count(path + ".scales")) return std::nullopt;
    return spec;
  };
}

TEST(NnQuantize, SaveAndReloadQuantizedModel) {
  random::seed(11);
  auto source = make_model();
  const array tokens = array({3, 17, 5, 40, 22, 9}, {1, 6}, int32);
  const array float_logits = (*source)(tokens);
  const nn::QuantizationSpec spec{32, 8, QuantizationMode::affine};
  // Every quantizable module is quantized except down_proj in layer 0.
  const auto replaced = nn::quantize(*source, [&](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSpec> {
    if (path == "model.layers.0.mlp.down_proj") return std::nullopt;
    return spec;
  });
  // 14 modules are replaced: the embedding, 7 per layer in 2 layers minus the excluded one, and
  // lm_head.
  EXPECT_EQ(replaced.size(), 1u + 2u * 7u - 1u + 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(source->model->embed_tokens));
  const array quantized_logits = (*source)(tokens);
  EXPECT_LT(max_abs_diff(quantized_logits, float_logits), 0.02 * max(abs(float_logits)).item<float>());

  const std::string file = ::testing::TempDir() + "nn_quantized_model.safetensors";
  save_safetensors(file, source->parameters().flattened());
  auto [weights, metadata] = load_safetensors(file);
  std::remove(file.c_str());

  auto loaded = std::make_shared<TinyLlama>(TinyConfig{});
  // The fresh model is quantized before loading, so its packed shapes match the checkpoint. The
  // checkpoint has no scales for layer 0's down_proj, so that module stays in float.
  nn::quantize(*loaded, checkpoint_rule(weights, spec));
  std::vector<std::pair<std::string, array>> flat(weights.begin(), weights.end());
  loaded->update(nn::ModuleParameters::unflattened(flat), VerifyUpdate::all);
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(std::static_pointer_cast<TinyMLP>(loaded->model->layers[0]->mlp)->down_proj));
  // The reload reproduces the source's quantized logits to 1e-5.
  EXPECT_LT(max_abs_diff((*loaded)(tokens), quantized_logits), 1e-5);
  EXPECT_LT(max_abs_diff((*loaded)(tokens), float_logits), 0.02 * max(abs(float_logits)).item<float>());

  // Without the quantization step the packed shapes fail the update, naming the key.
  auto plain = std::make_shared<TinyLlama>(TinyConfig{});
  // A float model expects unpacked shapes, so the packed arrays fail the update.
  EXPECT_THROW(plain->update(nn::ModuleParameters::unflattened(flat), VerifyUpdate::all), UpdateError);
}

TEST(NnQuantize, TiedHeadThroughQuantizedEmbedding) {
  random::seed(21);
  TinyConfig c;
  c.tied = true;
  auto m = make_model(c);
  // With tied set there is no separate head; the logits come from the embedding table.
  EXPECT_FALSE(m->lm_head);
  const array tokens = array({1, 2, 3, 4}, {1, 4}, int32);
  const array float_logits = (*m)(tokens);
  nn::quantize(*m, 32, 8);
  auto q = std::dynamic_pointer_cast<nn::QuantizedEmbedding>(m->model->embed_tokens);
  ASSERT_TRUE(q);
  // The dequantized table serves as the reference for both uses: as_linear multiplies by the
  // table's transpose, and calling the module looks up rows.
  const array table = dequantize(q->weight(), q->scales(), q->biases(), 32, 8);
  const array h = random::normal({2, 3, 32});
  EXPECT_LT(max_abs_diff(q->as_linear(h), matmul(h, transpose(table))), 1e-4);
  EXPECT_LT(max_abs_diff((*q)(tokens), take(table, tokens, 0)), 1e-6);
  EXPECT_LT(max_abs_diff((*m)(tokens), float_logits), 0.02 * max(abs(float_logits)).item<float>());

  // Ids outside the table fail instead of wrapping around.
  for (const array& bad : {array({1, -1}), array({48})}) {
    EXPECT_THROW((*q)(bad), std::invalid_argument);
    EXPECT_THROW((*std::make_shared<nn::Embedding>(48, 8))(bad), std::invalid_argument);
  }
  EXPECT_THROW((*q)(array({1.0f})), std::invalid_argument);
}

}  // namespace
}  // namespace mx::test
