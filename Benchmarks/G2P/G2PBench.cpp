// English phonemizer speed on the CMU-built resource folder
// (scripts/make-g2p-resources): loading the lexicon against parsing its JSON
// alone, phonemizing 510 tokens of known words against tagging them alone, and
// the fallback network per word (the folder's small network and one of 256
// features, 3 + 3 layers) against the encoder pass and first decoder step.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "Platform/JSON/Parser.h"
#include "Platform/NaturalLanguage/NLTagger.h"
#include "Sources/SonarelG2P/EnglishFallbackNetwork.h"
#include "Sources/SonarelG2P/EnglishG2P.h"
#include "Sources/SonarelG2P/Lexicon.h"

namespace {

// Uses BURNIX_HUB_CACHE when it is set; otherwise uses $HOME/.cache/burnix/huggingface, with the
// root directory standing in for an unset HOME.
std::filesystem::path folder() {
  const char* env = std::getenv("BURNIX_HUB_CACHE");
  const char* home = std::getenv("HOME");
  const std::filesystem::path cache = env ? std::filesystem::path(env)
                                          : std::filesystem::path(home ? home : "/") / ".cache/burnix/huggingface";
  return cache / "sonarel/tarnquil_kitten-tts-g2p";
}

// Every benchmark here calls this first and returns at once when the gold file is absent, so the
// run reports a skip instead of failing on load.
bool haveFolder(benchmark::State& state) {
  if (std::filesystem::exists(folder() / "us_gold.json")) return true;
  state.SkipWithError("G2P resource folder missing: run scripts/make-g2p-resources");
  return false;
}

// Mean time of one call over reps consecutive calls, taken outside the benchmark loop so it can
// serve as a reference in a ratio.
template <class F>
double secondsOf(F&& f, int reps) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

// Appends the sentence until the tagger counts at least 510 non-whitespace tokens, recounting the
// whole text each round. The result can exceed 510 by up to one sentence's tokens.
std::string text510() {
  const std::string sentence =
      "The old man walked slowly to the station and read the morning paper while the children played in the "
      "garden near the river, because the weather was warm and bright. ";
  std::string text;
  int tokens = 0;
  platform::NLTagger tagger;
  while (tokens < 510) {
    text += sentence;
    tokens = 0;
    for (const auto& t : tagger.tagWords(text))
      if (t.tag != platform::NLTag::whitespace) ++tokens;
  }
  return text;
}

void BM_LexiconLoad(benchmark::State& state) {
  if (!haveFolder(state)) return;
  std::ifstream in(folder() / "us_gold.json", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double parse = secondsOf([&] { benchmark::DoNotOptimize(platform::json::parse(bytes)); }, 2);
  for (auto _ : state) {
    sonarel::Lexicon lexicon(false, folder());
    benchmark::DoNotOptimize(lexicon.golds().size());
  }
  // A separate lexicon is built only to read its entry count, because each one built in the loop
  // is gone when its iteration ends.
  state.counters["entries"] = static_cast<double>(sonarel::Lexicon(false, folder()).golds().size());
  state.counters["json_parse_ms"] = parse * 1e3;
  // A single load is timed with the same secondsOf mean as the parse, so the ratio compares like
  // with like.
  const double load = secondsOf([&] { benchmark::DoNotOptimize(sonarel::Lexicon(false, folder()).golds().size()); }, 1);
  state.counters["load_per_parse"] = load / parse;  // load time over the JSON parse time of the gold file
}
// Fixed at three iterations because each one loads the full lexicon from disk.
BENCHMARK(BM_LexiconLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// A fallback that never runs: the text holds only known words.
struct NoFallback final : sonarel::G2PFallback {
  std::pair<std::string, int> spell(const sonarel::MToken&) const override { return {"", 1}; }
};

void BM_Phonemize510Tokens(benchmark::State& state) {
  if (!haveFolder(state)) return;
  auto lexicon = std::make_shared<const sonarel::Lexicon>(false, folder());
  const sonarel::EnglishG2P g2p(false, "\u2753", lexicon, nullptr, std::make_shared<NoFallback>());
  const std::string text = text510();
  platform::NLTagger tagger;
  // Tagging alone is the reference: per_tagging says how many times the cost of tagging a full
  // phonemize pass takes on the same text.
  const double tagging = secondsOf([&] { benchmark::DoNotOptimize(tagger.tagWords(text)); }, 20);
  for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text, true));
  state.counters["tagging_ms"] = tagging * 1e3;
  const double all = secondsOf([&] { benchmark::DoNotOptimize(g2p.phonemize(text, true)); }, 20);
  state.counters["per_tagging"] = all / tagging;
}
BENCHMARK(BM_Phonemize510Tokens)->Unit(benchmark::kMillisecond);

// Writes a random BART of the given size (float32) into a temporary folder.
std::filesystem::path syntheticBART(int d, int layers, int ffn) {
  // Files go into a folder per width under the system temp directory; a later call with the same d
  // overwrites them.
  const auto dir = std::filesystem::temp_directory_path() / ("g2p-bench-bart-" + std::to_string(d));
  std::filesystem::create_directories(dir);
  // The vocabulary is fixed at 64; the phoneme characters are cut to the same 64 below so that the
  // config and the weights agree.
  const int vocab = 64, positions = 66;
  // A fixed seed makes every run write the same weights, so timings compare across runs.
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.f, 0.2f);
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> entries;
  auto add = [&](const std::string& n, std::vector<std::int64_t> shape) { entries.emplace_back(n, std::move(shape)); };
  add("model.shared.weight", {vocab, d});
  add("model.encoder.embed_positions.weight", {positions, d});
  add("model.decoder.embed_positions.weight", {positions, d});
  add("final_logits_bias", {1, vocab});
  // The encoder and decoder share the same parameter names, except that decoder layers add an
  // encoder_attn block with its own projections and layer norm.
  for (const char* side : {"encoder", "decoder"}) {
    add(std::string("model.") + side + ".layernorm_embedding.weight", {d});
    add(std::string("model.") + side + ".layernorm_embedding.bias", {d});
    for (int l = 0; l < layers; ++l) {
      const std::string key = std::string("model.") + side + ".layers." + std::to_string(l);
      std::vector<std::string> attns{"self_attn"};
      if (std::strcmp(side, "decoder") == 0) attns.emplace_back("encoder_attn");
      for (const auto& a : attns) {
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
          add(key + "." + a + "." + p + ".weight", {d, d});
          add(key + "." + a + "." + p + ".bias", {d});
        }
        add(key + "." + a + "_layer_norm.weight", {d});
        add(key + "." + a + "_layer_norm.bias", {d});
      }
      add(key + ".fc1.weight", {ffn, d});
      add(key + ".fc2.weight", {d, ffn});
      add(key + ".final_layer_norm.weight", {d});
      add(key + ".final_layer_norm.bias", {d});
    }
  }
  std::string header = "{";
  std::string data;
  for (const auto& [name, shape] : entries) {
    std::size_t count = 1;
    std::string dims;
    for (auto s : shape) {
      count *= static_cast<std::size_t>(s);
      dims += (dims.empty() ? "" : ",") + std::to_string(s);
    }
    // Layer-norm tensors get weight 1 and bias 0, so the norms start as identity; every other
    // tensor is drawn from a normal distribution with standard deviation 0.2.
    const bool norm = name.find("norm") != std::string::npos;
    const bool bias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
    std::vector<float> v(count);
    for (auto& x : v) x = norm ? (bias ? 0.f : 1.f) : nd(rng);
    // The header starts as just "{" (size 1), so a comma goes before every entry except the first.
    if (header.size() > 1) header += ",";
    // Offsets are byte ranges into the data block at 4 bytes per float32; e.g. the first tensor,
    // 64x256, spans [0, 65536).
    header += "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + dims + "],\"data_offsets\":[" +
              std::to_string(data.size()) + "," + std::to_string(data.size() + 4 * count) + "]}";
    data.append(reinterpret_cast<const char*>(v.data()), 4 * count);
  }
  header += "}";
  std::ofstream out(dir / "us_bart.safetensors", std::ios::binary);
  // The file begins with the header length as an 8-byte integer in host byte order, followed by
  // the JSON header and then the raw tensor bytes.
  const std::uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << header << data;
  // The config is copied from the real folder and only size fields are overridden, so every other
  // setting matches the folder's model; this is why the synthetic benchmark still requires
  // haveFolder.
  std::ifstream cfgIn(folder() / "us_bart_config.json");
  std::stringstream cfg;
  cfg << cfgIn.rdbuf();
  auto config = sonarel::BARTConfig::decode(cfg.str());
  config->dModel = d;
  config->encoderLayers = config->decoderLayers = layers;
  config->encoderAttentionHeads = config->decoderAttentionHeads = 4;
  config->vocabSize = vocab;
  config->phonemeChars = config->phonemeChars.substr(0, vocab);
  std::ofstream(dir / "us_bart_config.json") << config->encode();
  return dir;
}

// maxLength 50 with random weights never meets the stop id: the worst case; 12 is a typical word.
void fallbackPerWord(benchmark::State& state, const std::filesystem::path& dir) {
  // state.range(0) is the length cap passed to generate; the registrations use 12 and 50.
  const int maxLength = static_cast<int>(state.range(0));
  const sonarel::EnglishFallbackNetwork net(false, dir);
  const sonarel::MToken word("quizzaciously", {}, platform::NLTag::noun, "");
  // The word is turned into ids once, outside any timing, so only generate is measured.
  const auto ids = net.graphemesToTokens(word.text);
  // Reference: the encoder pass and the first decoder step (maxLength 2).
  const double encoderOnly = secondsOf([&] { benchmark::DoNotOptimize(net.generate(ids, 2)); }, 20);
  std::size_t length = 0;
  for (auto _ : state) {
    auto out = net.generate(ids, maxLength);
    // Kept to report how many ids the last run produced, which shows whether generation stopped
    // before the cap.
    length = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_ids"] = static_cast<double>(length);
  const double perWord = secondsOf([&] { benchmark::DoNotOptimize(net.generate(ids, maxLength)); }, 3);
  // A full word over the encoder pass plus first step; e.g. 10 means the remaining steps cost nine
  // times that first pass.
  state.counters["per_first_step"] = perWord / encoderOnly;
}

void BM_FallbackPerWord_Folder(benchmark::State& state) {
  if (!haveFolder(state)) return;
  fallbackPerWord(state, folder());
}
BENCHMARK(BM_FallbackPerWord_Folder)->Unit(benchmark::kMillisecond)->Arg(12)->Arg(50);

void BM_FallbackPerWord_D256x3(benchmark::State& state) {
  if (!haveFolder(state)) return;
  // Static, so the synthetic model is written once per process and shared by both arguments.
  static const auto dir = syntheticBART(256, 3, 1024);
  fallbackPerWord(state, dir);
}
BENCHMARK(BM_FallbackPerWord_D256x3)->Unit(benchmark::kMillisecond)->Arg(12)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
