#pragma once
// Tiny model folders for the text engine's tests: a character-level tokenizer
// and a Llama-layout checkpoint, random or rigged.
//
// Most folders hold a rigged model whose greedy choice is known: every
// layer's output projections are zero (each block passes its input through),
// the final norm keeps only feature 0, and feature 0 of the tied embedding
// ranks the vocabulary, so the logits are h0 * E[:, 0] with h0 > 0 and the
// highest E[:, 0] wins at every step.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Libraries/OrvaneLLM/Models/Llama.h"
#include "Platform/Array/io.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace burnix::testing {

namespace fs = std::filesystem;

// Token ids of the test tokenizer: printable ASCII and line feed are their
// own codes; the specials sit below 32, "<channel|>" past the model's width.
constexpr int kChannelOpen = 0, kEnd = 1, kUnknown = 2, kChannelClose = 300;
constexpr int kVocabulary = 128;

inline void writeTokenizer(const fs::path& dir, bool withChannelTokens = true) {
  std::string vocab = "{\"\\n\": 10";
  for (int c = 32; c < 127; ++c) {
    std::string key = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : std::string(1, char(c));
    vocab += ", \"" + key + "\": " + std::to_string(c);
  }
  std::vector<std::pair<int, std::string>> specials = {{kEnd, "<|end|>"}, {kUnknown, "<unk>"}};
  if (withChannelTokens) {
    specials.emplace_back(kChannelOpen, "<|channel>");
    specials.emplace_back(kChannelClose, "<channel|>");
  }
  std::string added;
  for (const auto& [id, text] : specials) {
    vocab += ", \"" + text + "\": " + std::to_string(id);
    added += std::string(added.empty() ? "" : ", ") + "{\"id\": " + std::to_string(id) + ", \"content\": \"" + text +
             "\", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, "
             "\"special\": true}";
  }
  vocab += "}";
  std::ofstream(dir / "tokenizer.json") << "{\"added_tokens\": [" << added << "], \"model\": {\"type\": \"BPE\", "
                                        << "\"vocab\": " << vocab << ", \"merges\": [], \"unk_token\": \"<unk>\"}}";
  std::ofstream(dir / "tokenizer_config.json")
      << R"({"tokenizer_class": "PreTrainedTokenizerFast", "eos_token": "<|end|>", "unk_token": "<unk>",
  "chat_template": "{% for m in messages %}[{{ m['role'] }}]{{ m['content'] }}\n{% endfor %}{% if enable_thinking is defined and not enable_thinking %}(no thinking)\n{% endif %}[assistant]"})";
}

struct Shape {
  int layers = 2, hidden = 64, heads = 2, kvHeads = 1, ffn = 128;
};

inline std::string configJSON(const Shape& s) {
  return "{\"model_type\": \"llama\", \"hidden_size\": " + std::to_string(s.hidden) +
         ", \"num_hidden_layers\": " + std::to_string(s.layers) + ", \"intermediate_size\": " + std::to_string(s.ffn) +
         ", \"num_attention_heads\": " + std::to_string(s.heads) + ", \"num_key_value_heads\": " +
         std::to_string(s.kvHeads) + ", \"rms_norm_eps\": 1e-5, \"vocab_size\": " + std::to_string(kVocabulary) +
         ", \"rope_theta\": 10000.0, \"tie_word_embeddings\": true, \"eos_token_id\": " + std::to_string(kEnd) + "}";
}

// Random weights; with `winner`, rigged so that greedy decoding always picks
// it, after "<|channel>", which ranks higher still.
inline void writeModel(const fs::path& dir, const Shape& shape, std::optional<int> winner, int seed = 3) {
  mx::random::seed(seed);
  const std::string config = configJSON(shape);
  orvane::LlamaModel model(orvane::LlamaConfiguration::decode(config));
  std::unordered_map<std::string, mx::array> weights;
  for (auto& [key, value] : model.parameters().flattened()) weights.emplace(key, value);
  if (winner) {
    for (auto& [key, value] : weights)
      if (key.ends_with("o_proj.weight") || key.ends_with("down_proj.weight")) value = mx::zeros_like(value);
    std::vector<float> norm(shape.hidden, 0.0f);
    norm[0] = 1.0f;
    weights.insert_or_assign("model.norm.weight", mx::array(norm.data(), {shape.hidden}, mx::float32));
    std::vector<float> rank(kVocabulary, 0.1f);
    rank[*winner] = 1.0f;
    rank[kChannelOpen] = 2.0f;
    mx::array column = mx::array(rank.data(), {kVocabulary, 1}, mx::float32);
    mx::array& embedding = weights.at("model.embed_tokens.weight");
    embedding = mx::concatenate({column, mx::multiply(mx::slice(embedding, {0, 1}, {kVocabulary, shape.hidden}),
                                                      mx::array(0.01f))},
                                1);
  }
  std::ofstream(dir / "config.json") << config;
  mx::save_safetensors((dir / "model.safetensors").string(), weights);
}

inline fs::path modelFolder(const fs::path& root, const std::string& name, const Shape& shape, std::optional<int> winner,
                     bool withTokenizer = true) {
  fs::path dir = root / name;
  fs::create_directories(dir);
  writeModel(dir, shape, winner);
  if (withTokenizer) writeTokenizer(dir);
  return dir;
}

}  // namespace burnix::testing
