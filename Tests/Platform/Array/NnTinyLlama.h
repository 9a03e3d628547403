/*
 * Builds a small Llama-shaped decoder from the nn layers: token embedding, a stack of pre-norm
 * blocks, a final RMSNorm, and either its own output projection or the embedding reused as a
 * linear map when tied. Each block runs RMSNorm, then attention with rotary positions and fewer
 * key/value heads than query heads, adds a residual, then RMSNorm, a gated MLP and another
 * residual. When the forward pass is given a vector of ConcatCache, entry i belongs to layer i.
 * Its offset shifts the rotary positions and the causal mask, so a prompt followed by single
 * tokens sees the same context as one full pass. max_abs_diff compares two outputs of any float
 * dtype.
 */
#pragma once
// A two-layer Llama-shaped model for the module tree tests, with a cache
// that concatenates each step's keys and values.

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Array/nn/layers.h"
#include "Platform/Array/ops.h"

namespace mx::test {

struct TinyConfig {
  int vocab = 48;
  int hidden = 32;
  int intermediate = 64;
  int heads = 4;
  int kv_heads = 2;
  int layers = 2;
  bool tied = false;
};

// Keys and values stay empty until the first update, which stores k and v as they are; later
// updates append along axis 2, the sequence axis. offset counts the positions stored so far. For
// example, after a 3-token prompt offset is 3 and the next token gets position 3.
struct ConcatCache {
  std::optional<array> keys, values;
  int offset = 0;
  // k, v: [B, H, S, D] -> everything seen so far
  std::pair<array, array> update(const array& k, const array& v) {
    keys = keys ? concatenate({*keys, k}, 2) : k;
    values = values ? concatenate({*values, v}, 2) : v;
    offset += k.shape(2);
    return {*keys, *values};
  }
};

class TinyAttention : public nn::Module {
 public:
  explicit TinyAttention(const TinyConfig& c)
      : heads_(c.heads), kv_heads_(c.kv_heads), head_dim_(c.hidden / c.heads), rope_(c.hidden / c.heads) {
    q_proj = std::make_shared<nn::Linear>(c.hidden, c.heads * head_dim_, false);
    k_proj = std::make_shared<nn::Linear>(c.hidden, c.kv_heads * head_dim_, false);
    v_proj = std::make_shared<nn::Linear>(c.hidden, c.kv_heads * head_dim_, false);
    o_proj = std::make_shared<nn::Linear>(c.heads * head_dim_, c.hidden, false);
    register_module("q_proj", q_proj);
    register_module("k_proj", k_proj);
    register_module("v_proj", v_proj);
    register_module("o_proj", o_proj);
  }

  // x: [B, L, hidden]
  array operator()(const array& x, ConcatCache* cache) {
    const int B = x.shape(0), L = x.shape(1);
    // Splits the last axis into n heads and moves heads before sequence: [B, L, n * head_dim] ->
    // [B, n, L, head_dim].
    auto heads = [&](const array& y, int n) { return transpose(reshape(y, {B, L, n, head_dim_}), {0, 2, 1, 3}); };
    // offset is read before the cache is updated, so it is the absolute position of the first new
    // token. q and k are rotated from there.
    const int offset = cache ? cache->offset : 0;
    array q = rope_(heads((*q_proj)(x), heads_), offset);
    array k = rope_(heads((*k_proj)(x), kv_heads_), offset);
    array v = heads((*v_proj)(x), kv_heads_);
    // After the update, k and v cover all S positions seen so far, with S = offset + L.
    if (cache) std::tie(k, v) = cache->update(k, v);
    const int S = k.shape(2);
    // query i (at position offset + i) sees keys up to offset + i
    const array rows = reshape(arange(0, L, int32), {L, 1}) + array(S - L);
    const array mask = greater_equal(rows, reshape(arange(0, S, int32), {1, S}));
    // Repeats each key/value head heads / kv_heads times along the head axis (2 with the
    // defaults). Repeats are consecutive, so query heads 0 and 1 share kv head 0.
    k = repeat(k, heads_ / kv_heads_, 1);
    v = repeat(v, heads_ / kv_heads_, 1);
    array scores = matmul(q, swapaxes(k, -1, -2)) * array(1.0f / std::sqrt(float(head_dim_)));
    // Masked scores become -1e9 rather than -inf, so softmax gives them effectively zero weight
    // without producing NaN.
    scores = where(mask, scores, array(-1e9f));
    array o = matmul(softmax(scores, -1), v);
    // Moves heads back behind the sequence axis and merges them into [B, L, heads * head_dim]
    // before the output projection.
    return (*o_proj)(reshape(transpose(o, {0, 2, 1, 3}), {B, L, -1}));
  }

  std::shared_ptr<nn::Linear> q_proj, k_proj, v_proj, o_proj;

 private:
  int heads_, kv_heads_, head_dim_;
  nn::RoPE rope_;
};

class TinyMLP : public nn::UnaryLayer {
 public:
  explicit TinyMLP(const TinyConfig& c)
      : gate_proj(std::make_shared<nn::Linear>(c.hidden, c.intermediate, false)),
        up_proj(std::make_shared<nn::Linear>(c.hidden, c.intermediate, false)),
        down_proj(std::make_shared<nn::Linear>(c.intermediate, c.hidden, false)) {
    register_module("gate_proj", gate_proj);
    register_module("down_proj", down_proj);
    register_module("up_proj", up_proj);
  }
  // gate and up both project to intermediate width; silu(gate) * up is projected back to hidden
  // width.
  array operator()(const array& x) override { return (*down_proj)(nn::silu((*gate_proj)(x)) * (*up_proj)(x)); }
  std::shared_ptr<nn::Linear> gate_proj, up_proj, down_proj;
};

class TinyBlock : public nn::Module {
 public:
  explicit TinyBlock(const TinyConfig& c)
      : self_attn(std::make_shared<TinyAttention>(c)),
        mlp(std::make_shared<TinyMLP>(c)),
        input_layernorm(std::make_shared<nn::RMSNorm>(c.hidden)),
        post_attention_layernorm(std::make_shared<nn::RMSNorm>(c.hidden)) {
    register_module("self_attn", self_attn);
    register_module("mlp", mlp);
    register_module("input_layernorm", input_layernorm);
    register_module("post_attention_layernorm", post_attention_layernorm);
  }
  array operator()(const array& x, ConcatCache* cache) {
    // Pre-norm residual: the norm is applied only to the attention input, and the unnormalised x
    // is added back.
    const array h = x + (*self_attn)((*input_layernorm)(x), cache);
    return h + (*mlp)((*post_attention_layernorm)(h));
  }
  std::shared_ptr<TinyAttention> self_attn;
  std::shared_ptr<nn::UnaryLayer> mlp;
  std::shared_ptr<nn::RMSNorm> input_layernorm, post_attention_layernorm;
};

class TinyInner : public nn::Module {
 public:
  explicit TinyInner(const TinyConfig& c)
      : embed_tokens(std::make_shared<nn::Embedding>(c.vocab, c.hidden)), norm(std::make_shared<nn::RMSNorm>(c.hidden)) {
    for (int i = 0; i < c.layers; ++i) layers.push_back(std::make_shared<TinyBlock>(c));
    register_module("embed_tokens", embed_tokens);
    register_modules("layers", layers);
    register_module("norm", norm);
  }
  std::shared_ptr<nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<TinyBlock>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
};

class TinyLlama : public nn::Module {
 public:
  explicit TinyLlama(const TinyConfig& c) : model(std::make_shared<TinyInner>(c)) {
    // When tied, lm_head stays null but is still registered under its name; the forward pass then
    // falls back to the embedding's as_linear.
    if (!c.tied) lm_head = std::make_shared<nn::Linear>(c.hidden, c.vocab, false);
    register_module("model", model);
    register_module("lm_head", lm_head);
  }
  // tokens: [B, L] -> logits [B, L, vocab]
  array operator()(const array& tokens, std::vector<ConcatCache>* caches = nullptr) {
    array h = (*model->embed_tokens)(tokens);
    // Layer i uses (*caches)[i], so the vector needs at least one entry per layer; the same caches
    // must be passed on every later step.
    for (size_t i = 0; i < model->layers.size(); ++i) h = (*model->layers[i])(h, caches ? &(*caches)[i] : nullptr);
    h = (*model->norm)(h);
    return lm_head ? (*lm_head)(h) : model->embed_tokens->as_linear(h);
  }
  std::shared_ptr<TinyInner> model;
  std::shared_ptr<nn::Linear> lm_head;
};

// Casts both inputs to float32 so arrays of different float dtypes compare, then reduces over
// every element to one scalar.
inline double max_abs_diff(const array& a, const array& b) {
  return max(abs(astype(a, float32) - astype(b, float32))).item<float>();
}

}  // namespace mx::test
