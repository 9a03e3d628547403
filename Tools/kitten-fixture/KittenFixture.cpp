/*
 * Writes a Kitten model directory for tests: config.json from a fixed template, random weights
 * under the model tree's own parameter names, and a voices file. writeKittenFixture writes the
 * config text first, then seeds the global random generator. It builds the model from that same
 * text only to visit each parameter's path and shape. Each value comes from randomValue, whose
 * scale is chosen by path pattern, and the arrays are saved as one weight file or two.
 */
#include "Tools/kitten-fixture/KittenFixture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "Platform/Array/io.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSModel.h"

namespace sonarel::fixture {

namespace fs = std::filesystem;

namespace {

// A suffix longer than s returns false without comparing anything.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The search resumes just past the inserted text, so each original occurrence is replaced once,
// even when `to` contains `from`.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// A value that keeps a random network's activations of order one.
mx::array randomValue(const std::string& path, const mx::Shape& shape) {
  // Standard normal samples of the captured shape, scaled and then shifted: normal(0.1f, 1.0f)
  // gives mean 1 and standard deviation 0.1.
  const auto normal = [&](float scale, float mean = 0.0f) {
    return mx::add(mx::multiply(mx::random::normal(shape, mx::float32), mx::array(scale)), mx::array(mean));
  };
  // The tests run in order and the first match wins, so a path holding both "alpha" and "bias"
  // gets the alpha draw.
  if (path.find("alpha") != std::string::npos) return normal(0.1f, 1.0f);  // snake: 1 / alpha
  if (endsWith(path, "weight_g")) return normal(0.05f, 0.4f);              // kernel magnitude
  // A LayerNorm or ".cnn." path that does not end in ".weight" falls through to the later tests;
  // its bias, for example, gets normal(0.02f).
  if (path.find("LayerNorm") != std::string::npos || path.find(".cnn.") != std::string::npos)
    if (endsWith(path, ".weight")) return normal(0.05f, 1.0f);
  if (path.find("bias") != std::string::npos) return normal(0.02f);
  if (path.find("embeddings") != std::string::npos || path.find("embedding.") != std::string::npos) return normal(0.5f);
  if (path.find("conv_post") != std::string::npos) return normal(0.02f);
  // Dense weights: unit gain per row.
  const int fanIn = shape.size() >= 2 ? int(shape.back()) * (shape.size() == 3 ? int(shape[1]) : 1) : 1;
  return normal(0.8f / std::sqrt(float(std::max(fanIn, 1))));
}

}  // namespace

// The raw texts stop before the outer closing brace, and tail supplies it. Non-empty `extra` is
// spliced in after a comma, so it must be bare JSON members without braces.
std::string kittenFixtureConfig(KittenFixtureSize size, const std::string& extra) {
  const std::string tail = extra.empty() ? "}" : ",\n  " + extra + "}";
  // Any size other than tiny gets the production text; only the production text carries
  // sample_rate.
  if (size == KittenFixtureSize::tiny)
    return R"({"model_type": "kitten", "hidden_dim": 8, "max_conv_dim": 16, "decoder_out_dim": 16, "max_dur": 50,
  "n_layer": 2, "n_mels": 80, "n_token": 178, "style_dim": 128, "text_encoder_kernel_size": 5, "asr_res_dim": 4,
  "plbert": {"num_hidden_layers": 1, "num_attention_heads": 2, "hidden_size": 16, "intermediate_size": 32,
             "max_position_embeddings": 64, "embedding_size": 8},
  "istftnet": {"resblock_kernel_sizes": [3], "upsample_rates": [2], "upsample_initial_channel": 16,
               "resblock_dilation_sizes": [[1, 3, 5]], "upsample_kernel_sizes": [4],
               "gen_istft_n_fft": 10, "gen_istft_hop_size": 5})" + tail;
  return R"({"model_type": "kitten", "hidden_dim": 256, "max_conv_dim": 256, "decoder_out_dim": 256, "max_dur": 50,
  "n_layer": 3, "n_mels": 80, "n_token": 178, "style_dim": 128, "text_encoder_kernel_size": 5, "asr_res_dim": 64,
  "sample_rate": 24000,
  "plbert": {"num_hidden_layers": 12, "num_attention_heads": 12, "hidden_size": 768, "intermediate_size": 2048,
             "max_position_embeddings": 512, "embedding_size": 128},
  "istftnet": {"resblock_kernel_sizes": [3, 7, 11], "upsample_rates": [10, 6], "upsample_initial_channel": 256,
               "resblock_dilation_sizes": [[1, 3, 5], [1, 3, 5], [1, 3, 5]], "upsample_kernel_sizes": [20, 12],
               "gen_istft_n_fft": 20, "gen_istft_hop_size": 5})" + tail;
}

void writeKittenFixture(const fs::path& directory, const KittenFixtureOptions& options) {
  // create_directories also makes missing parents and does not fail when the directory already
  // exists.
  fs::create_directories(directory);
  const std::string configText = kittenFixtureConfig(options.size, options.extraConfig);
  {
    std::ofstream out(directory / "config.json", std::ios::binary);
    out << configText;
    if (!out) throw std::runtime_error("Cannot write " + (directory / "config.json").string());
  }
  // Seeding comes before the model is built and before any draw, so the weights and voices both
  // follow options.seed.
  mx::random::seed(options.seed);
  // The tree is built only for its parameter names and shapes.
  const auto model = KittenTTSModel::make(KittenTTSConfig::decode(configText));
  std::vector<std::pair<std::string, mx::array>> first, second;
  model->visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
    // Visited names spell the residual-block factors "alpha1_N"; the saved names use "alpha1.N".
    // randomValue still receives the unrenamed path, which contains "alpha" either way.
    std::string name = path;
    replaceAll(name, ".alpha1_", ".alpha1.");
    replaceAll(name, ".alpha2_", ".alpha2.");
    // rfind(…, 0) only tests position 0, so just names that begin with "decoder." go to the second
    // file, and only when splitting.
    auto& into = options.splitWeights && name.rfind("decoder.", 0) == 0 ? second : first;
    into.emplace_back(std::move(name), randomValue(path, p.shape()));
  });
  if (options.splitWeights) {
    mx::save_safetensors((directory / "kitten-a.safetensors").string(), first);
    mx::save_safetensors((directory / "kitten-b.safetensors").string(), second);
  } else {
    // Without splitting, nothing is routed to second, so first already holds every parameter.
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    mx::save_safetensors((directory / "model.safetensors").string(), first);
  }
  std::vector<std::pair<std::string, mx::array>> voices;
  // Each voice name becomes one key in a single voices.safetensors, holding a voiceRows x 256
  // array with standard deviation 0.3. An empty voice list writes no voices file.
  for (const auto& voice : options.voices)
    voices.emplace_back(voice,
                        mx::multiply(mx::random::normal({options.voiceRows, 256}, mx::float32), mx::array(0.3f)));
  if (!voices.empty()) mx::save_safetensors((directory / "voices.safetensors").string(), voices);
}

}  // namespace sonarel::fixture
