/*
 * Decodes, checks and re-encodes the Llama/Mistral configuration and builds its module tree.
 * decode reads every key and then refuses sizes the tree cannot be built from, so construction
 * never sees them. A pass runs tokens through the embedding, then each pre-norm block (attention,
 * then the gated feed-forward, each added back to the residual stream), then the final norm. The
 * result goes to either lm_head or the embedding matrix used as the output layer. Alongside this,
 * the model cleans checkpoint weights, picks a message generator by probing the chat template, and
 * picks a tool-call format from the configuration.
 */
#include "Libraries/OrvaneLLM/Models/Llama.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "Libraries/OrvaneCommon/Chat/MessageGenerators.h"
#include "Libraries/OrvaneCommon/KVCache/AttentionMask.h"
#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"
#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Platform/JSON/Value.h"

namespace orvane {

namespace {

// Appends the key to the reader's coding path, so the error names the exact config field that
// failed.
std::vector<std::string> childPath(const JSONReader& reader, const std::string& key) {
  auto path = reader.codingPath();
  path.push_back(key);
  return path;
}

// The JSON integer is read at full width and narrowed only after the range check. A value such as
// 3000000000 is refused as corrupted instead of wrapping to a negative int.
int readInt(const JSONReader& reader, std::string_view key) {
  auto value = reader[key].integer();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    throw DecodingError::dataCorrupted(childPath(reader, std::string(key)), "The value is out of range.");
  return static_cast<int>(value);
}

std::optional<int> readOptionalInt(const JSONReader& reader, std::string_view key) {
  // A key that hasValue reports absent or null comes back empty. A present value still goes
  // through readInt's range check.
  if (!reader.hasValue(key)) return std::nullopt;
  return readInt(reader, key);
}

// A size the module tree is built from: positive (or, for the layer count, not negative).
void requireSize(const JSONReader& reader, const std::string& key, std::int64_t value, std::int64_t minimum) {
  if (value < minimum)
    throw DecodingError::dataCorrupted(childPath(reader, key),
                                       key + " must be at least " + std::to_string(minimum) + ".");
}

// Requires a factor, plus a type under "type" or "rope_type". "type" is looked up first, so when
// both exist only "type" is checked. Only a string type is compared against the three supported
// names; a numeric type passes.
void checkRopeScaling(const JSONReader& reader, const std::map<std::string, StringOrNumber>& scaling) {
  auto fault = [&](const char* text) { return DecodingError::dataCorrupted(childPath(reader, "rope_scaling"), text); };
  if (!scaling.contains("factor")) throw fault("rope_scaling must contain 'factor'");
  auto type = scaling.find("type");
  if (type == scaling.end()) type = scaling.find("rope_type");
  if (type == scaling.end()) throw fault("rope_scaling must contain either 'type' or 'rope_type'");
  if (const auto* name = std::get_if<std::string>(&type->second.value)) {
    if (*name != "linear" && *name != "dynamic" && *name != "llama3")
      throw fault("rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
  }
}

}  // namespace

// Without head_dim this is integer division: 4096 with 32 heads gives 128, while 10 with 3 gives 3
// and the remainder is dropped. decode calls it only after requiring at least one attention head,
// so the division is never by zero there.
int LlamaConfiguration::resolvedHeadDimensions() const {
  return headDimensions ? *headDimensions : hiddenSize / attentionHeads;
}

// Every key is read before any check runs, so a missing or mistyped key throws first. After that
// the rope scaling, then the sizes, are checked in order, and the first failing rule decides the
// error.
LlamaConfiguration LlamaConfiguration::decode(const JSONReader& reader) {
  LlamaConfiguration c;
  c.hiddenSize = readInt(reader, "hidden_size");
  c.hiddenLayers = readInt(reader, "num_hidden_layers");
  c.intermediateSize = readInt(reader, "intermediate_size");
  c.attentionHeads = readInt(reader, "num_attention_heads");
  c.headDimensions = readOptionalInt(reader, "head_dim");
  c.rmsNormEps = reader["rms_norm_eps"].floating();
  c.vocabularySize = readInt(reader, "vocab_size");
  // Without num_key_value_heads, each query head gets its own key/value head.
  c.kvHeads = readOptionalInt(reader, "num_key_value_heads").value_or(c.attentionHeads);
  c.maxPositionEmbeddings = readOptionalInt(reader, "max_position_embeddings");
  // Absent optional keys keep the struct defaults, such as rope_theta 10000 and tied word
  // embeddings.
  if (auto v = reader.ifPresent("rope_theta")) c.ropeTheta = v->floating();
  if (auto v = reader.ifPresent("rope_traditional")) c.ropeTraditional = v->boolean();
  if (auto v = reader.ifPresent("rope_scaling")) {
    std::map<std::string, StringOrNumber> scaling;
    // Each rope_scaling member is kept as a string or number, so it can be checked here and
    // written back key by key by encode.
    for (const auto& key : v->keys()) scaling.emplace(key, StringOrNumber::decode((*v)[key]));
    c.ropeScaling = std::move(scaling);
  }
  if (auto v = reader.ifPresent("tie_word_embeddings")) c.tieWordEmbeddings = v->boolean();
  if (auto v = reader.ifPresent("attention_bias")) c.attentionBias = v->boolean();
  if (auto v = reader.ifPresent("mlp_bias")) c.mlpBias = v->boolean();
  if (auto v = reader.ifPresent("model_type")) c.modelType = v->string();

  if (c.ropeScaling) checkRopeScaling(reader, *c.ropeScaling);
  // Sizes the module tree cannot be built from are refused here, not in the middle of construction.
  requireSize(reader, "hidden_size", c.hiddenSize, 1);
  // Zero layers is accepted; such a model is only the embedding, the final norm and the head.
  requireSize(reader, "num_hidden_layers", c.hiddenLayers, 0);
  requireSize(reader, "intermediate_size", c.intermediateSize, 1);
  requireSize(reader, "num_attention_heads", c.attentionHeads, 1);
  requireSize(reader, "vocab_size", c.vocabularySize, 1);
  requireSize(reader, "num_key_value_heads", c.kvHeads, 1);
  if (c.headDimensions) requireSize(reader, "head_dim", *c.headDimensions, 1);
  // Each key/value head must serve a whole number of query heads. For example, 32 query heads with
  // 8 key/value heads pass (4 each), while 32 with 6 fail.
  if (c.attentionHeads % c.kvHeads != 0)
    throw DecodingError::dataCorrupted(childPath(reader, "num_key_value_heads"),
                                       "num_attention_heads must be a multiple of num_key_value_heads.");
  // With no head_dim, hidden_size 8 and 16 heads give 0, and that is refused here rather than
  // producing zero-width projections.
  if (c.resolvedHeadDimensions() < 1)
    throw DecodingError::dataCorrupted(childPath(reader, "num_attention_heads"),
                                       "hidden_size / num_attention_heads gives no head size.");
  return c;
}

LlamaConfiguration LlamaConfiguration::decode(std::string_view configJSON) {
  return decode(JSONReader::parseJSON5(configJSON));
}

// Optional fields are written only when set. Defaulted ones, such as rope_theta and the bias and
// tie flags, are always written. Floats are widened to double for the JSON value.
platform::json::Value LlamaConfiguration::encode() const {
  using platform::json::Value;
  std::vector<std::pair<std::string, Value>> m;
  m.emplace_back("hidden_size", Value(hiddenSize));
  m.emplace_back("num_hidden_layers", Value(hiddenLayers));
  m.emplace_back("intermediate_size", Value(intermediateSize));
  m.emplace_back("num_attention_heads", Value(attentionHeads));
  if (headDimensions) m.emplace_back("head_dim", Value(*headDimensions));
  m.emplace_back("rms_norm_eps", Value(static_cast<double>(rmsNormEps)));
  m.emplace_back("vocab_size", Value(vocabularySize));
  m.emplace_back("num_key_value_heads", Value(kvHeads));
  if (maxPositionEmbeddings) m.emplace_back("max_position_embeddings", Value(*maxPositionEmbeddings));
  m.emplace_back("rope_theta", Value(static_cast<double>(ropeTheta)));
  m.emplace_back("rope_traditional", Value(ropeTraditional));
  if (ropeScaling) {
    std::vector<std::pair<std::string, Value>> s;
    for (const auto& [key, value] : *ropeScaling) s.emplace_back(key, value.encode());
    m.emplace_back("rope_scaling", Value::object(s));
  }
  m.emplace_back("tie_word_embeddings", Value(tieWordEmbeddings));
  m.emplace_back("attention_bias", Value(attentionBias));
  m.emplace_back("mlp_bias", Value(mlpBias));
  if (modelType) m.emplace_back("model_type", Value(*modelType));
  return Value::object(m);
}

// Query and output projections span attentionHeads * d features, while key and value span only
// kvHeads * d. For example, hidden 4096, 32 heads, 8 key/value heads and d 128 give a 4096-wide
// query and 1024-wide key and value, with scale 1/sqrt(128).
LlamaAttention::LlamaAttention(const LlamaConfiguration& a) : args(a) {
  const int d = a.resolvedHeadDimensions();
  scale = 1.0f / std::sqrt(static_cast<float>(d));
  wq = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.attentionHeads * d, a.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * d, a.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.kvHeads * d, a.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(a.attentionHeads * d, a.hiddenSize, a.attentionBias);
  rope = initializeRope(d, a.ropeTheta, a.ropeTraditional, a.ropeScaling, a.maxPositionEmbeddings);
  // Weights load under these registered names (q_proj and so on), not under the member names.
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
}

// One call produces query, key and value, run as a single product when they are quantized alike.
// Each is reshaped to [B, heads, L, D], and queries and keys are rotated at the cache's position.
// Attention then runs with the cache updated, and the heads are merged back into [B, L, heads * D]
// for the output projection.
mx::array LlamaAttention::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                     KVCache* cache) {
  // x: [B, L, H]
  const int b = x.shape(0), l = x.shape(1);
  auto heads = [&](const mx::array& y, int count) {
    // The -1 lets reshape infer the head width from the projection width. For example, 1024
    // features over 8 key/value heads give 128.
    return mx::transpose(mx::reshape(y, {b, l, count, -1}), {0, 2, 1, 3});
  };
  const auto qkv = qkv_(x);
  auto q = heads(qkv[0], args.attentionHeads);
  auto k = heads(qkv[1], args.kvHeads);
  auto v = heads(qkv[2], args.kvHeads);
  // Rotation reads the cache's position, so it runs before attentionWithCacheUpdate stores this
  // pass's keys. Values are never rotated.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  // The transpose restores [B, L, heads, D] before flattening, so each token's heads stay
  // contiguous for the output projection.
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, -1}));
}

// Takes its widths and bias flag from the configuration; gate and up run as one product when
// quantized alike.
LlamaMLP::LlamaMLP(const LlamaConfiguration& a) : GatedMLP(a.hiddenSize, a.intermediateSize, a.mlpBias) {}

LlamaTransformerBlock::LlamaTransformerBlock(const LlamaConfiguration& a)
    : attention(std::make_shared<LlamaAttention>(a)),
      mlp(std::make_shared<LlamaMLP>(a)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array LlamaTransformerBlock::operator()(const mx::array& x, const ScaledDotProductAttentionMaskMode& mask,
                                            KVCache* cache) {
  // Pre-norm residuals: each sublayer reads a normalized copy, while its output is added to the
  // un-normalized stream. Attention comes first, and the feed-forward reads its result.
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

LlamaModelInner::LlamaModelInner(const LlamaConfiguration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  layers.reserve(a.hiddenLayers);
  // Every block is built from the same configuration, so all layers share one shape.
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<LlamaTransformerBlock>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array LlamaModelInner::operator()(const mx::array& tokens, const KVCacheList* cache) {
  // A short cache list is refused before any layer runs, so no pass updates some caches and not
  // others. A longer list is accepted, and its extra entries go unused.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The cache list has " + std::to_string(cache->size()) + " entries for " +
                                std::to_string(layers.size()) + " layers.");
  auto h = (*embedTokens)(tokens);
  // One mask serves every layer and is built from the first layer's cache. With no list, or an
  // empty one (possible only with zero layers), it is built with no cache.
  KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
  const auto mask = createAttentionMask(h, first, std::nullopt, false);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

// kvHeads_ holds the key/value head count once per layer; for example, 32 layers with 8 heads give
// 32 entries of 8. lm_head exists only when the embeddings are untied.
LlamaModel::LlamaModel(const LlamaConfiguration& configuration)
    : model(std::make_shared<LlamaModelInner>(configuration)),
      vocabularySize_(configuration.vocabularySize),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads),
      configuration_(configuration) {
  register_module("model", model);
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    register_module("lm_head", lmHead);
  }
}

mx::array LlamaModel::operator()(const mx::array& tokens, const KVCacheList* cache) {
  auto out = (*model)(tokens, cache);
  // Untied models project through lm_head; tied ones reuse the embedding matrix as the output
  // layer.
  return lmHead ? (*lmHead)(out) : model->embedTokens->as_linear(out);
}

WeightMap LlamaModel::sanitize(WeightMap weights) {
  // A substring match, so a rotary frequency key is dropped whatever layer index or prefix it
  // carries. The remaining weights go to filterLMHeadWeights with the tie flag.
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
}

// Renders a one-message system prompt through the chat template. If that throws any
// std::exception, the model gets the generator without system messages; otherwise it gets the
// default one.
std::shared_ptr<MessageGenerator> LlamaModel::messageGenerator(const Tokenizer& tokenizer) const {
  using platform::json::Value;
  try {
    (void)tokenizer.applyChatTemplate({Value::object({{"role", Value("system")}, {"content", Value("test")}})});
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
  return std::make_shared<DefaultMessageGenerator>();
}

std::optional<ToolCallFormat> LlamaModel::toolCallFormat() const {
  // Only a model_type of "llama", in any letter case, can get a format, so Mistral and a missing
  // model_type get none. A vocabulary of 128000 or more, or a rope_scaling whose "rope_type" is
  // the string "llama3", selects the llama3 format. The "type" key is not consulted.
  if (!configuration_.modelType) return std::nullopt;
  std::string type = *configuration_.modelType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "llama") return std::nullopt;
  if (configuration_.vocabularySize > 127999) return ToolCallFormat::llama3;
  if (configuration_.ropeScaling) {
    auto it = configuration_.ropeScaling->find("rope_type");
    if (it != configuration_.ropeScaling->end()) {
      const auto* name = std::get_if<std::string>(&it->second.value);
      if (name && *name == "llama3") return ToolCallFormat::llama3;
    }
  }
  return std::nullopt;
}

// Every transformer block is offered for adapters, in stack order; the embedding, final norm and
// head are not.
std::vector<mx::nn::ModulePtr> LlamaModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace orvane
