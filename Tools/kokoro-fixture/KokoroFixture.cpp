/*
 * Writes a Kokoro model directory for tests and benchmarks: config.json with an embedded
 * vocabulary, random weights in the checkpoint's names and layouts, and one voice pack per voice
 * under voices/. writeKokoroFixture decodes its own config text and seeds the random generator. It
 * then builds five sub-networks only to visit their parameters. Each prefixed path goes through
 * randomValue for a scaled draw, then through toCheckpoint for renaming and kernel axis swaps. A
 * position-id buffer is added to the first list before the lists are saved as one or two files.
 */
#include "Tools/kokoro-fixture/KokoroFixture.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Platform/Array/io.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Albert.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroConfig.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroDecoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroProsodyPredictor.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroTextEncoder.h"

namespace sonarel::fixture {

namespace fs = std::filesystem;

namespace {

// A suffix longer than s returns false without comparing.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The search restarts after the inserted text, so every original occurrence is replaced exactly
// once.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Builds a JSON object mapping each symbol to its id, starting at 1 so id 0 is never assigned.
// With nToken 40, the first 39 symbols get ids 1 to 39. With nToken 178, the list's 60 symbols run
// out first and get ids 1 to 60.
std::string vocabJson(int nToken) {
  std::string out = "{";
  const auto& symbols = kokoroFixtureSymbols();
  for (size_t i = 0; i < symbols.size() && int(i) + 1 < nToken; ++i) {
    std::string s = symbols[i];
    // A double-quote or backslash symbol would be escaped, keeping the object valid JSON.
    if (s == "\"" || s == "\\") s = "\\" + s;
    // Only the first entry has no leading comma.
    out += (i ? ", \"" : "\"") + s + "\": " + std::to_string(i + 1);
  }
  return out + "}";
}

// The tree's name and layout back to the checkpoint's.
std::pair<std::string, mx::array> toCheckpoint(std::string name, mx::array v) {
  // The bidirectional recurrent weights map to the checkpoint's layer-0 names, and the backward
  // direction gets the "_reverse" suffix; for example "x.Wh_forward" becomes "x.weight_hh_l0". The
  // snake factors "alpha1_N" become "alpha1.N".
  static const std::pair<const char*, const char*> renames[] = {
      {".Wx_backward", ".weight_ih_l0_reverse"}, {".Wh_backward", ".weight_hh_l0_reverse"},
      {".bias_ih_backward", ".bias_ih_l0_reverse"}, {".bias_hh_backward", ".bias_hh_l0_reverse"},
      {".Wx_forward", ".weight_ih_l0"}, {".Wh_forward", ".weight_hh_l0"},
      {".bias_ih_forward", ".bias_ih_l0"}, {".bias_hh_forward", ".bias_hh_l0"},
      {".alpha1_", ".alpha1."}, {".alpha2_", ".alpha2."},
  };
  for (const auto& [from, to] : renames) replaceAll(name, from, to);
  // The text encoder's channel norms are stored as gamma / beta.
  if (name.rfind("text_encoder.cnn.", 0) == 0 && name.find(".1.") != std::string::npos) {
    if (endsWith(name, ".weight")) name = name.substr(0, name.size() - 7) + ".gamma";
    else if (endsWith(name, ".bias")) name = name.substr(0, name.size() - 5) + ".beta";
  }
  // Only 3-D arrays in these named groups count as kernels; every other array keeps its layout.
  const bool kernel = v.ndim() == 3 && (endsWith(name, "weight_v") || name.find("F0_proj.weight") != std::string::npos ||
                                        name.find("N_proj.weight") != std::string::npos ||
                                        (name.find("noise_convs") != std::string::npos && endsWith(name, ".weight")));
  // A (512, 5, 64) kernel is saved as (512, 64, 5), made contiguous in the new order.
  if (kernel) v = mx::contiguous(mx::swapaxes(v, 1, 2));  // (out, k, in) -> (out, in, k)
  return {std::move(name), std::move(v)};
}

// A value that keeps a random network's activations of order one.
mx::array randomValue(const std::string& path, const mx::Shape& shape) {
  // Standard normal samples of the captured shape, multiplied by scale and then shifted by mean.
  const auto normal = [&](float scale, float mean = 0.0f) {
    return mx::add(mx::multiply(mx::random::normal(shape, mx::float32), mx::array(scale)), mx::array(mean));
  };
  // The first matching rule wins, so the order of these tests decides each draw.
  if (path.find("alpha") != std::string::npos) return normal(0.1f, 1.0f);                 // snake: 1 / alpha
  if (endsWith(path, "weight_g")) return normal(0.05f, 0.4f);                             // kernel magnitude
  if (path.find("LayerNorm") != std::string::npos || path.find(".cnn.") != std::string::npos) {
    if (endsWith(path, ".weight")) return normal(0.05f, 1.0f);
  }
  // The path here is still the module tree's name, so a recurrent bias such as "bias_ih_forward"
  // gets the small bias draw. A recurrent weight such as "Wx_forward" contains no "bias" and falls
  // through to the dense rule.
  if (endsWith(path, "bias") || endsWith(path, "_forward") || endsWith(path, "_backward")) {
    if (path.find("bias") != std::string::npos) return normal(0.02f);
  }
  if (path.find("embeddings") != std::string::npos || path.find("embedding.") != std::string::npos) return normal(0.5f);
  if (path.find("conv_post") != std::string::npos) return normal(0.02f);
  // Dense weights: unit gain per row.
  const int fanIn = shape.size() >= 2 ? int(shape.back()) * (shape.size() == 3 ? int(shape[1]) : 1) : 1;
  return normal(0.8f / std::sqrt(float(std::max(fanIn, 1))));
}

}  // namespace

// The list is built once, on first call; a symbol's id is its index plus one.
const std::vector<std::string>& kokoroFixtureSymbols() {
  static const std::vector<std::string> symbols = {
      "a", "b", "d", "e", "f", "h", "i", "k", "l", "m", "n", "o", "p", "s", "t", "u", "v", "w", "z", " ",
      "ˈ", "ˌ", "ə", "ɪ", "ʊ", "ɛ", "æ", "ʌ", "ɑ", "ɔ", "ŋ", "ʃ", "θ", "ð", "ɹ", "j", ",", ".", "!", "?",
      "A", "I", "O", "Q", "W", "Y", "ː", "ɡ", "ʒ", "ʤ", "ʧ", "ɜ", "ɐ", "ɚ", "ɾ", "ʔ", "ɫ", "ᵊ", "ᵻ", "ʰ"};
  return symbols;
}

// Unlike the Kitten template, each text closes its own outer object. The vocab member is generated
// from nToken, so the tiny config carries 39 symbols.
std::string kokoroFixtureConfig(KokoroFixtureSize size) {
  if (size == KokoroFixtureSize::tiny) {
    const int nToken = 40;
    return R"({"model_type": "kokoro", "hidden_dim": 8, "n_token": )" + std::to_string(nToken) +
           R"(, "n_layer": 2, "max_dur": 50, "style_dim": 128, "text_encoder_kernel_size": 5, "asr_res_dim": 4,
  "sample_rate": 24000, "vocab": )" + vocabJson(nToken) + R"(,
  "plbert": {"num_hidden_layers": 1, "num_attention_heads": 2, "hidden_size": 16, "intermediate_size": 32,
             "max_position_embeddings": 32, "embedding_size": 8, "dropout": 0.1},
  "istftnet": {"resblock_kernel_sizes": [3], "upsample_rates": [2], "upsample_initial_channel": 16,
               "resblock_dilation_sizes": [[1, 3, 5]], "upsample_kernel_sizes": [4],
               "gen_istft_n_fft": 4, "gen_istft_hop_size": 2}})";
  }
  const int nToken = 178;
  return R"({"model_type": "kokoro", "hidden_dim": 512, "n_token": )" + std::to_string(nToken) +
         R"(, "n_layer": 3, "max_dur": 50, "style_dim": 128, "text_encoder_kernel_size": 5, "asr_res_dim": 64,
  "dim_in": 64, "dropout": 0.2, "max_conv_dim": 512, "multispeaker": true, "n_mels": 80,
  "sample_rate": 24000, "vocab": )" + vocabJson(nToken) + R"(,
  "plbert": {"num_hidden_layers": 12, "num_attention_heads": 12, "hidden_size": 768, "intermediate_size": 2048,
             "max_position_embeddings": 512, "dropout": 0.1},
  "istftnet": {"resblock_kernel_sizes": [3, 7, 11], "upsample_rates": [10, 6], "upsample_initial_channel": 512,
               "resblock_dilation_sizes": [[1, 3, 5], [1, 3, 5], [1, 3, 5]], "upsample_kernel_sizes": [20, 12],
               "gen_istft_n_fft": 20, "gen_istft_hop_size": 5}})";
}

void writeKokoroFixture(const fs::path& directory, const KokoroFixtureOptions& options) {
  // Creating voices/ also creates the directory itself and any missing parents.
  fs::create_directories(directory / "voices");
  const std::string configText = kokoroFixtureConfig(options.size);
  {
    std::ofstream out(directory / "config.json", std::ios::binary);
    out << configText;
    if (!out) throw std::runtime_error("Cannot write " + (directory / "config.json").string());
  }
  // The sub-networks are sized from the decoded text, so their shapes match the config.json just
  // written.
  const KokoroConfig c = KokoroConfig::decode(configText);
  // Seeded before the sub-networks are built and before any draw, so every random array follows
  // options.seed.
  mx::random::seed(options.seed);

  // The model's five sub-networks, built here only for their names and shapes.
  std::vector<std::pair<std::string, std::shared_ptr<mx::nn::Module>>> parts = {
      {"bert", std::make_shared<Albert>(c.plbert, int(c.nToken))},
      {"bert_encoder", std::make_shared<mx::nn::Linear>(int(c.plbert.hiddenSize), int(c.hiddenDim), true)},
      {"predictor", std::make_shared<KokoroProsodyPredictor>(int(c.styleDim), int(c.hiddenDim), int(c.nLayer),
                                                             int(c.maxDur), 0.0f)},
      {"text_encoder", std::make_shared<KokoroTextEncoder>(int(c.hiddenDim), int(c.textEncoderKernelSize),
                                                           int(c.nLayer), int(c.nToken))},
      {"decoder", std::make_shared<KokoroDecoder>(c)},
  };
  std::vector<std::pair<std::string, mx::array>> first, second;
  for (auto& [prefix, module] : parts) {
    // When splitting, the decoder's parameters go to the second file and the other four
    // sub-networks go to the first.
    auto& into = options.splitWeights && prefix == "decoder" ? second : first;
    module->visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
      const std::string full = prefix + "." + path;
      // randomValue sees the prefixed tree name, such as "predictor.…_forward"; toCheckpoint then
      // renames the entry and may swap its axes.
      into.push_back(toCheckpoint(full, randomValue(full, p.shape())));
    });
  }
  // PyTorch exports carry the position buffer; the loader drops it.
  first.emplace_back("bert.embeddings.position_ids",
                     mx::reshape(mx::arange(0.0, double(c.plbert.maxPositionEmbeddings), 1.0, mx::int64),
                                 {1, int(c.plbert.maxPositionEmbeddings)}));
  if (options.splitWeights) {
    mx::save_safetensors((directory / "kokoro-a.safetensors").string(), first);
    mx::save_safetensors((directory / "kokoro-b.safetensors").string(), second);
  } else {
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    mx::save_safetensors((directory / "model.safetensors").string(), first);
  }
  // Each voice gets its own voices/NAME.safetensors with a single "voice" key of shape (voiceRows,
  // 1, 256) and standard deviation 0.3.
  for (const auto& voice : options.voices) {
    const mx::array pack = mx::multiply(mx::random::normal({options.voiceRows, 1, 256}, mx::float32), mx::array(0.3f));
    mx::save_safetensors((directory / "voices" / (voice + ".safetensors")).string(),
                         std::vector<std::pair<std::string, mx::array>>{{"voice", pack}});
  }
}

}  // namespace sonarel::fixture
