/*
 * Checks the Llama model family: how the configuration decodes, defaults and refuses input, which
 * rotary layer, tool-call format and message generator it picks, strict weight loading, and its
 * logits against a double-precision pass computed here. Shared harness helpers build random
 * checkpoints, write them into a scratch directory and reload them, so the float and 4-bit
 * variants take the same route as a real load. The last test checks that the shared type registry
 * builds this family for both the llama and mistral type names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneLLM/Models/Llama.h"
#include "Platform/Array/nn/module.h"
#include "Platform/JSON/Writer.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane {
namespace {

using testing::FamilyCase;
using testing::FamilyScratch;

// Builds the model straight from the decoded configuration, bypassing the registry; the harness
// loaders take it as their factory.
std::shared_ptr<LanguageModel> createLlama(const std::string& config) {
  return std::make_shared<LlamaModel>(LlamaConfiguration::decode(config));
}

// Small enough to run fast, wide enough for 64-wide quantization groups.
const std::string kTinyConfig =
    R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": 96,
        "rope_theta": 10000.0, "tie_word_embeddings": false})";
// A second shape: one key/value head and an explicit head width of 32, so the query projection is
// 4 * 32 = 128 wide rather than 64. It has no tie_word_embeddings key, so the default, tied,
// applies.
const std::string kTinyTiedConfig =
    R"({"model_type": "mistral", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 1, "head_dim": 32, "rms_norm_eps": 1e-6,
        "vocab_size": 96, "rope_theta": 500000.0})";

// Eleven ids, all below the vocabulary size of 96.
const std::vector<int> kPrompt = {3, 17, 42, 5, 88, 1, 64, 23, 9, 70, 31};

TEST(LlamaConfiguration, DefaultsAndDerivedSizes) {
  auto c = LlamaConfiguration::decode(
      R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 8,
          "rms_norm_eps": 1e-5, "vocab_size": 96})");
  // An omitted key/value head count falls back to the attention head count, and the head width
  // comes out as 64 / 8 = 8.
  EXPECT_EQ(c.kvHeads, 8);
  EXPECT_EQ(c.resolvedHeadDimensions(), 8);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.ropeTraditional || c.attentionBias || c.mlpBias);
  LlamaModel model(c);
  // A tied model has no separate output head.
  EXPECT_FALSE(model.lmHead);
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{8, 8}));
  EXPECT_EQ(model.loraDefaultKeys(),
            (std::vector<std::string>{"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                      "mlp.gate_proj", "mlp.down_proj", "mlp.up_proj"}));

  // Encoding writes the same keys back and decodes to the same record.
  auto again = LlamaConfiguration::decode(platform::json::write(c.encode()));
  EXPECT_EQ(again.kvHeads, 8);
  EXPECT_FALSE(again.headDimensions);
  EXPECT_EQ(again.vocabularySize, 96);
}

TEST(LlamaConfiguration, RefusesFaultyConfigurations) {
  const std::string base =
      R"("hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 8,
         "rms_norm_eps": 1e-5)";
  struct Case {
    std::string extra;
    std::string message;  // empty: accepted
  };
  // Each case adds its fields to the shared base. An empty message means the text must decode; any
  // other message must be the exact text of a dataCorrupted DecodingError.
  const std::vector<Case> cases = {
      {R"("vocab_size": 96, "rope_scaling": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
          "original_max_position_embeddings": 8192, "rope_type": "llama3"})", ""},
      {R"("vocab_size": 96, "rope_scaling": {"type": "yarn", "factor": 4})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
      {R"("vocab_size": 96, "rope_scaling": {"rope_type": "linear"})", "rope_scaling must contain 'factor'"},
      {R"("vocab_size": 96, "rope_scaling": {})", "rope_scaling must contain 'factor'"},
      {R"("vocab_size": 96, "rope_scaling": {"factor": 2})", "rope_scaling must contain either 'type' or 'rope_type'"},
      {R"("vocab_size": 96, "rope_scaling": {"factor": 2, "type": "linear", "rope_type": "yarn"})", ""},
      {R"("vocab_size": 0)", "vocab_size must be at least 1."},
      {R"("vocab_size": 96, "num_key_value_heads": 3)",
       "num_attention_heads must be a multiple of num_key_value_heads."},
  };
  for (const auto& c : cases) {
    const auto text = "{" + base + ", " + c.extra + "}";
    if (c.message.empty()) {
      EXPECT_NO_THROW(LlamaConfiguration::decode(text)) << c.extra;
      continue;
    }
    try {
      LlamaConfiguration::decode(text);
      ADD_FAILURE() << "accepted: " << c.extra;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << c.extra;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Missing required fields and a wrongly typed value both fail in decoding; the test does not
  // check the error kind.
  EXPECT_THROW(LlamaConfiguration::decode(R"({"hidden_size": 64})"), DecodingError);
  EXPECT_THROW(LlamaConfiguration::decode("{" + base + R"(, "vocab_size": "many"})"), DecodingError);
}

TEST(LlamaModel, RotaryLayerFollowsTheScaling) {
  const std::string base =
      R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
          "rms_norm_eps": 1e-5, "vocab_size": 96, "max_position_embeddings": 131072, "rope_scaling": )";
  // Llama3 scaling needs the three factors and the original length; it yields the rotary layer
  // named Llama3RoPE.
  LlamaModel llama3(LlamaConfiguration::decode(
      base + R"({"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                 "original_max_position_embeddings": 8192, "rope_type": "llama3"}})"));
  EXPECT_EQ(llama3.model->layers[0]->attention->rope->name(), "Llama3RoPE");
  // "dynamic" passes the configuration check but has no rotary layer: refused when built.
  EXPECT_THROW(LlamaModel(LlamaConfiguration::decode(base + R"({"factor": 2.0, "type": "dynamic"}})")),
               ModelFactoryError);
}

TEST(LlamaModel, ToolCallFormat) {
  struct Case {
    std::string extra;
    bool llama3;
  };
  // Cases: model type llama (in any letter case) with a 128000+ vocabulary or llama3 rope scaling
  // gives the llama3 format. A 32000 vocabulary, the mistral type or no model type does not.
  const std::vector<Case> cases = {
      {R"("model_type": "llama", "vocab_size": 128256)", true},
      {R"("model_type": "llama", "vocab_size": 32000)", false},
      {R"("model_type": "llama", "vocab_size": 32000, "rope_scaling": {"factor": 8, "rope_type": "llama3"})", true},
      {R"("model_type": "LLaMA", "vocab_size": 128000)", true},
      {R"("model_type": "mistral", "vocab_size": 131072)", false},
      {R"("vocab_size": 128256)", false},
  };
  for (const auto& c : cases) {
    // Zero layers keep each model empty, so only the format choice is checked.
    auto config = LlamaConfiguration::decode(
        R"({"hidden_size": 8, "num_hidden_layers": 0, "intermediate_size": 8, "num_attention_heads": 2,
            "rms_norm_eps": 1e-5, )" + c.extra + "}");
    LlamaModel model(config);
    EXPECT_EQ(model.toolCallFormat() == ToolCallFormat::llama3, c.llama3) << c.extra;
  }
}

// Parameters are a configuration text and an optional quantization bit width, where nullopt means
// float weights.
class LlamaFamily : public ::testing::TestWithParam<std::tuple<std::string, std::optional<int>>> {};

TEST_P(LlamaFamily, LoadsStrictlyAndDecodesLikeTheFullPass) {
  const auto& [config, bits] = GetParam();
  FamilyScratch scratch;
  FamilyCase family{config, createLlama};
  auto model = testing::randomFamilyModel(scratch, family, bits);
  // Every projection and the embedding (and an untied head) are stored quantized.
  const int projections = 2 * 7 + 1 + (config == kTinyConfig ? 1 : 0);
  EXPECT_EQ(testing::quantizedModuleCount(*model), bits ? projections : 0);
  testing::expectCachedDecodeMatchesFull(*model, kPrompt, 4);
  // Chunk size 3 with balanced chunking and 4 with remainder chunking give different cuts of the
  // same 11-token prompt. Each must give the same results as one pass.
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 3, PrefillParameters::Chunking::balanced);
  testing::expectChunkedPrefillMatchesUnchunked(*model, kPrompt, 4, PrefillParameters::Chunking::remainder);
  // A cache list shorter than the stack is refused, not read past its end.
  auto cache = model->newCache(std::nullopt);
  // Drops the last layer's cache, so the list is one shorter than the layer stack.
  cache.pop_back();
  EXPECT_THROW((*model)(testing::tokenRow({1, 2}), &cache), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(FloatAndQuantized, LlamaFamily,
                         ::testing::Values(std::make_tuple(kTinyConfig, std::optional<int>()),
                                           std::make_tuple(kTinyConfig, std::optional<int>(4)),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>()),
                                           std::make_tuple(kTinyTiedConfig, std::optional<int>(4))));

TEST(LlamaModel, StrictLoadNamesTheFaultyKeyAndSanitizeDropsExtras) {
  FamilyScratch scratch;
  auto source = createLlama(kTinyTiedConfig);
  auto weights = testing::randomWeights(*source);
  // Rotary frequencies and a stray head of a tied checkpoint are dropped, not refused.
  weights.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({16}, mx::float32));
  weights.emplace("lm_head.weight", mx::zeros({96, 64}, mx::float32));
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  EXPECT_NO_THROW(testing::loadFamily(scratch.path(), createLlama));

  // Removing one required weight must make the load throw an UpdateError whose key names exactly
  // that weight.
  weights.erase("model.layers.1.mlp.up_proj.weight");
  testing::writeCheckpoint(scratch.path(), kTinyTiedConfig, weights);
  try {
    testing::loadFamily(scratch.path(), createLlama);
    ADD_FAILURE() << "a missing weight loaded";
  } catch (const mx::nn::UpdateError& e) {
    EXPECT_EQ(e.key(), "model.layers.1.mlp.up_proj.weight");
  }
}

// Answers only conversations without a system turn, or nothing at all.
class ProbeTokenizer : public Tokenizer {
 public:
  // any answers every conversation, noSystem throws on any message whose role is system, and none
  // throws on every call. Encoding and the token lookups all return nothing, since only the chat
  // template is used.
  enum class Template { any, noSystem, none } kind;
  explicit ProbeTokenizer(Template t) : kind(t) {}
  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t>, bool) const override { return {}; }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages,
                                              const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    if (kind == Template::none) throw std::runtime_error("no chat template");
    for (const auto& m : messages)
      if (kind == Template::noSystem && m["role"].stringValue() == "system")
        throw std::runtime_error("System role not supported");
    return {1};
  }
};

TEST(LlamaModel, MessageGeneratorFollowsTheTemplatesSystemSupport) {
  LlamaModel model(LlamaConfiguration::decode(kTinyConfig));
  // A template that accepts everything yields the default generator. One that throws, whether on a
  // system turn or always, yields the no-system generator.
  EXPECT_TRUE(std::dynamic_pointer_cast<DefaultMessageGenerator>(
      model.messageGenerator(ProbeTokenizer(ProbeTokenizer::Template::any))));
  for (auto kind : {ProbeTokenizer::Template::noSystem, ProbeTokenizer::Template::none})
    EXPECT_TRUE(std::dynamic_pointer_cast<NoSystemMessageGenerator>(model.messageGenerator(ProbeTokenizer(kind))));
}

// One layer, hidden 8, computed in double from the formulas: RMSNorm with
// eps, rotary halves, grouped-query causal attention, SwiGLU, tied head.
TEST(LlamaModel, MatchesDoublePrecisionReference) {
  // Hidden width 8, 2 query heads sharing 1 key/value head of width 4 (8 / 2), MLP width 16 and
  // vocabulary 11. No tie_word_embeddings key means a tied head, so logits reuse E.
  constexpr int H = 8, N = 2, K = 1, D = 4, I = 16, V = 11;
  constexpr double eps = 1e-5, theta = 10000.0;
  const std::string config =
      R"({"model_type": "llama", "hidden_size": 8, "num_hidden_layers": 1, "intermediate_size": 16,
          "num_attention_heads": 2, "num_key_value_heads": 1, "rms_norm_eps": 1e-5, "vocab_size": 11})";
  // A fixed seed keeps the weights, and so the expected logits, the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-0.6f, 0.6f);
  // Values fall in [-0.6, 0.6) around the offset; the norm weights use offset 1 so they fall near
  // 1.
  auto fill = [&](int n, float offset = 0) {
    std::vector<float> v(n);
    for (auto& x : v) x = offset + uniform(rng);
    return v;
  };
  auto E = fill(V * H), Wq = fill(N * D * H), Wk = fill(K * D * H), Wv = fill(K * D * H), Wo = fill(H * N * D),
       Wg = fill(I * H), Wu = fill(I * H), Wd = fill(H * I), n1 = fill(H, 1), n2 = fill(H, 1), nf = fill(H, 1);
  auto arr = [](const std::vector<float>& v, mx::Shape shape) { return mx::array(v.data(), shape, mx::float32); };
  WeightMap weights{{"model.embed_tokens.weight", arr(E, {V, H})},
                    {"model.layers.0.self_attn.q_proj.weight", arr(Wq, {N * D, H})},
                    {"model.layers.0.self_attn.k_proj.weight", arr(Wk, {K * D, H})},
                    {"model.layers.0.self_attn.v_proj.weight", arr(Wv, {K * D, H})},
                    {"model.layers.0.self_attn.o_proj.weight", arr(Wo, {H, N * D})},
                    {"model.layers.0.mlp.gate_proj.weight", arr(Wg, {I, H})},
                    {"model.layers.0.mlp.up_proj.weight", arr(Wu, {I, H})},
                    {"model.layers.0.mlp.down_proj.weight", arr(Wd, {H, I})},
                    {"model.layers.0.input_layernorm.weight", arr(n1, {H})},
                    {"model.layers.0.post_attention_layernorm.weight", arr(n2, {H})},
                    {"model.norm.weight", arr(nf, {H})}};
  FamilyScratch scratch;
  testing::writeCheckpoint(scratch.path(), config, weights);
  auto model = testing::loadFamily(scratch.path(), createLlama);

  const std::vector<int> ids = {4, 1, 9, 4, 0, 10};
  const int L = static_cast<int>(ids.size());
  using Vec = std::vector<double>;
  // W is row-major with shape {rows, cols}, the same layout as the {out, in} weights written to
  // the checkpoint.
  auto matvec = [](const std::vector<float>& W, int rows, int cols, const Vec& x) {
    Vec y(rows, 0.0);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) y[r] += double(W[r * cols + c]) * x[c];
    return y;
  };
  auto rmsNorm = [&](const Vec& x, const std::vector<float>& w) {
    double ms = 0;
    for (double v : x) ms += v * v;
    // Mean square plus eps under the root: the eps keeps an all-zero row finite.
    const double inv = 1.0 / std::sqrt(ms / x.size() + eps);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
    return y;
  };
  // Non-traditional rotary: element i pairs with i + D/2, frequency theta^(-2i/D).
  auto rope = [&](Vec& x, int heads, int pos) {
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < D / 2; ++i) {
        // With D = 4, i = 0 turns by pos radians and i = 1 by pos * 10000^(-1/2) = pos / 100.
        const double angle = pos * std::pow(theta, -2.0 * i / D);
        double& a = x[h * D + i];
        double& b = x[h * D + i + D / 2];
        const double a0 = a, b0 = b;
        a = a0 * std::cos(angle) - b0 * std::sin(angle);
        b = a0 * std::sin(angle) + b0 * std::cos(angle);
      }
  };
  std::vector<Vec> hs(L), qs(L), ks(L), vs(L);
  for (int t = 0; t < L; ++t) {
    hs[t] = Vec(E.begin() + ids[t] * H, E.begin() + (ids[t] + 1) * H);
    auto xn = rmsNorm(hs[t], n1);
    qs[t] = matvec(Wq, N * D, H, xn);
    ks[t] = matvec(Wk, K * D, H, xn);
    vs[t] = matvec(Wv, K * D, H, xn);
    rope(qs[t], N, t);
    rope(ks[t], K, t);
  }
  std::vector<double> expected;
  for (int t = 0; t < L; ++t) {
    Vec o(N * D, 0.0);
    for (int h = 0; h < N; ++h) {
      // Maps each query head to its shared key/value head: with N = 2 and K = 1, heads 0 and 1
      // both read head 0.
      const int kv = h / (N / K);
      Vec scores(t + 1);
      double top = -1e300;
      // Only s <= t is scored, which is the causal mask. The scale is 1 / sqrt(4) = 0.5.
      for (int s = 0; s <= t; ++s) {
        double dot = 0;
        for (int d = 0; d < D; ++d) dot += qs[t][h * D + d] * ks[s][kv * D + d];
        scores[s] = dot / std::sqrt(double(D));
        top = std::max(top, scores[s]);
      }
      double sum = 0;
      // Subtracting the row maximum before exp keeps the softmax from overflowing and leaves the
      // weights unchanged.
      for (auto& s : scores) sum += (s = std::exp(s - top));
      for (int s = 0; s <= t; ++s)
        for (int d = 0; d < D; ++d) o[h * D + d] += scores[s] / sum * vs[s][kv * D + d];
    }
    auto r = matvec(Wo, H, N * D, o);
    Vec h(H);
    // Residual add around attention; the MLP below is normed from this sum and added to it again.
    for (int i = 0; i < H; ++i) h[i] = hs[t][i] + r[i];
    auto hn = rmsNorm(h, n2);
    auto g = matvec(Wg, I, H, hn), u = matvec(Wu, I, H, hn);
    Vec act(I);
    // SwiGLU: silu(g) = g / (1 + e^-g), times the up projection.
    for (int i = 0; i < I; ++i) act[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    auto m = matvec(Wd, H, I, act);
    for (int i = 0; i < H; ++i) h[i] += m[i];
    auto out = rmsNorm(h, nf);
    auto logits = matvec(E, V, H, out);
    expected.insert(expected.end(), logits.begin(), logits.end());
  }

  // A null cache runs the full prompt in one pass, so all six positions' logits come back.
  auto logits = mx::astype((*model)(testing::tokenRow(ids), nullptr), mx::float32);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, L, V}));
  const float* got = logits.data<float>();
  // expected holds V logits per position in order, so index i is position i / V and token i % V.
  for (int i = 0; i < L * V; ++i) EXPECT_NEAR(got[i], expected[i], 1e-4) << "position " << i / V << " id " << i % V;
}

}  // namespace
}  // namespace orvane

#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"

namespace orvane {
namespace {

// Both type names must yield a LlamaModel and the registry must be one shared instance. An unknown
// type raises ModelFactoryError, while a configuration missing its required fields passes on the
// decoder's DecodingError.
TEST(LLMTypeRegistry, BuildsLlamaForBothTypesAndRefusesUnknownOnes) {
  auto& registry = LLMTypeRegistry::shared();
  EXPECT_EQ(&registry, &LLMTypeRegistry::shared());
  for (const char* type : {"llama", "mistral"}) {
    auto model = registry.createModel(kTinyConfig, type);
    EXPECT_TRUE(std::dynamic_pointer_cast<LlamaModel>(model)) << type;
  }
  EXPECT_THROW(registry.createModel(kTinyConfig, "llama4"), ModelFactoryError);
  EXPECT_THROW(registry.createModel(R"({"model_type": "llama"})", "llama"), DecodingError);
}

}  // namespace
}  // namespace orvane
