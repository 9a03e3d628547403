// make-demo-model: writes the weights of a small random text model in the
// Qwen 3 layout, affine-quantized (4-bit, group 64, bfloat16 scales), into a
// folder that already holds the tokenizer files; config.json carries the
// shape and a "quantization" block. The text such a model writes is noise: it
// exercises loading and generation, nothing more.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "Libraries/OrvaneLLM/Models/Qwen3.h"
#include "Platform/Array/io.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"
#include "Platform/Array/random.h"
#include "Platform/JSON/Parser.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fputs(
      "usage: make-demo-model [--layers N] [--hidden N] [--bits 4|8] [--vocab N] [--seed N] DIR\n"
      "DIR must hold tokenizer.json; without --vocab the vocabulary covers its largest id.\n",
      stderr);
  return 2;
}

// One past the largest id of the tokenizer's vocabulary and added tokens.
long vocabularyOf(const fs::path& tokenizerJSON) {
  platform::json::Value data = platform::json::parse(platform::json::readFile(tokenizerJSON.string()));
  long top = -1;
  auto note = [&](const platform::json::Value& id) {
    // Only integer ids count; any other value is skipped.
    if (auto n = id.asInteger()) top = std::max<long>(top, static_cast<long>(*n));
  };
  if (auto model = data.find("model")) {
    if (auto vocab = model->find("vocab")) {
      if (vocab->isObject()) vocab->forEachMember([&](std::string_view, const platform::json::Value& id) { note(id); });
      // Unigram: [[piece, score], ...] in id order.
      if (vocab->isArray()) top = std::max<long>(top, static_cast<long>(vocab->size()) - 1);
    }
  }
  if (auto added = data.find("added_tokens"))
    added->forEachElement([&](const platform::json::Value& token) {
      if (auto id = token.find("id")) note(*id);
    });
  // A file with no usable ids throws, rather than writing a vocab_size of 0.
  if (top < 0) throw std::runtime_error("tokenizer.json names no token ids");
  return top + 1;
}

// The whole text must be a positive decimal: "8x", "0", "-3" and "" all fail. out is overwritten
// even when the check fails.
bool parseInt(const char* text, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end && *end == 0 && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  long layers = 8, hidden = 512, bits = 4, vocab = 0, seed = 1;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a number, so each is mapped to its variable and read by the same parseInt
    // check.
    long* target = a == "--layers" ? &layers : a == "--hidden" ? &hidden : a == "--bits" ? &bits
                   : a == "--vocab" ? &vocab : a == "--seed" ? &seed : nullptr;
    if (target) {
      if (i + 1 >= argc || !parseInt(argv[++i], *target)) return usage();
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      return usage();
    }
  }
  // head_dim is fixed at 64 and heads is hidden / 64, so hidden must be a multiple of 64. A vocab
  // of 0 can only mean --vocab was not given, since parseInt rejects 0.
  if (dir.empty() || hidden % 64 != 0 || (bits != 4 && bits != 8)) return usage();
  try {
    if (vocab == 0) vocab = vocabularyOf(fs::path(dir) / "tokenizer.json");
    const long heads = hidden / 64;
    // One key-value head per four query heads, with at least one. Hidden 512 gives 8 heads and 2
    // key-value heads; hidden 128 gives 2 heads and 1.
    const long kvHeads = heads >= 4 ? heads / 4 : 1;
    // hidden * 11 / 4, rounded up to a multiple of 64: hidden 512 gives exactly 1408, and hidden
    // 64 gives 176, rounded up to 192.
    const long ffn = (hidden * 11 / 4 + 63) / 64 * 64;
    const std::string config =
        "{\"model_type\": \"qwen3\", \"architectures\": [\"Qwen3ForCausalLM\"], \"hidden_size\": " +
        std::to_string(hidden) + ", \"head_dim\": 64" + ", \"num_hidden_layers\": " + std::to_string(layers) +
        ", \"intermediate_size\": " + std::to_string(ffn) + ", \"num_attention_heads\": " + std::to_string(heads) +
        ", \"num_key_value_heads\": " + std::to_string(kvHeads) +
        ", \"rms_norm_eps\": 1e-06, \"vocab_size\": " + std::to_string(vocab) +
        ", \"rope_theta\": 1000000.0, \"max_position_embeddings\": 8192, \"tie_word_embeddings\": true"
        ", \"torch_dtype\": \"bfloat16\", \"quantization\": {\"group_size\": 64, \"bits\": " +
        std::to_string(bits) + "}}";

    // Seeded before the model is constructed, so its random initial weights follow --seed.
    mx::random::seed(static_cast<std::uint64_t>(seed));
    orvane::Qwen3Model model(orvane::Qwen3Configuration::decode(config));
    orvane::WeightMap weights;
    // Each parameter is cast to bfloat16. A 2-D ".weight" whose second axis is a multiple of 64 is
    // quantized in groups of 64; norms and other arrays are stored unquantized.
    for (auto& [key, value] : model.parameters().flattened()) {
      mx::array w = mx::astype(value, mx::bfloat16);
      // key.size() > 7 requires a module path before ".weight", so the stripped path below is
      // never empty.
      const bool matrix = key.size() > 7 && key.ends_with(".weight") && w.ndim() == 2 && w.shape(1) % 64 == 0;
      if (!matrix) {
        weights.emplace(key, w);
        continue;
      }
      auto parts = mx::quantize(w, 64, static_cast<int>(bits));
      // Removes the 7 characters of ".weight"; the quantized weight, scales and biases all share
      // the remaining path.
      const std::string path = key.substr(0, key.size() - 7);
      weights.emplace(path + ".weight", parts[0]);
      weights.emplace(path + ".scales", parts[1]);
      weights.emplace(path + ".biases", parts[2]);
    }
    // The weights are saved before config.json is written, so a failed save throws and leaves no
    // new config.
    mx::save_safetensors((fs::path(dir) / "model.safetensors").string(), weights, {{"format", "mlx"}});
    // std::ofstream truncates any existing config.json and writes the same text that was decoded
    // for the model above.
    std::ofstream(fs::path(dir) / "config.json") << config << "\n";
    std::printf("wrote %s: %ld layers, hidden %ld, vocabulary %ld, %ld-bit\n", dir.c_str(), layers, hidden, vocab,
                bits);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make-demo-model: %s\n", error.what());
    return 1;
  }
  return 0;
}
