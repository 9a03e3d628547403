/*
 * Tests the Kokoro text-to-speech model end to end against a tiny fixture. The suite writes the
 * fixture once into a per-process temporary directory, and every test reads it from there. Some
 * tests build edited copies of it, with weights renamed, transposed, added, removed or quantized,
 * to check how loading responds. The tests cover weight sanitizing, parameter coverage, selective
 * quantization, token ids and durations, how the style row is chosen, input validation, and
 * streaming with cancellation. Exact error messages are compared as strings through `errorOf`, so
 * a change to any message text must be matched here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <limits>
#include <unistd.h>

#include "Platform/Array/io.h"
#include "Sources/Hub/HubClient.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"
#include "Platform/Concurrency/Task.h"
#include "Sources/SonarelCore/AudioGeneration.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroDecoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroGenerator.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroModel.h"
#include "Tests/Sources/SonarelTTS/Reference.h"
#include "Tools/kokoro-fixture/KokoroFixture.h"

namespace sonarel {
namespace {

namespace fs = std::filesystem;
using test::Tensor;

// Text processor that passes text through unchanged, so the phonemes given to the model are
// exactly the ones tested, while it records how it was used.
class RecordingProcessor : public TextProcessor {
 public:
  // Counts calls so a test can check that loading the model prepares the processor exactly once.
  void prepare() override { ++prepared; }
  std::string process(const std::string& text, const std::optional<std::string>& language) override {
    // Records each language in call order, including nullopt, so tests can check the language
    // derived from the voice.
    languages.push_back(language);
    return text;
  }
  int prepared = 0;
  std::vector<std::optional<std::string>> languages;
};

class KokoroModelTest : public ::testing::Test {
 protected:
  // The directory name carries the process id so parallel test processes get separate roots; the
  // fixture is written once and shared read-only by every test in the suite.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("kokoro-model-" + std::to_string(::getpid())));
    fixture::writeKokoroFixture(*root_ / "tiny", {});
  }
  static void TearDownTestSuite() {
    // Removes the base fixture and every edited copy, since all of them live under the root.
    fs::remove_all(*root_);
    delete root_;
  }
  static fs::path dir() { return *root_ / "tiny"; }
  // A copy of the tiny fixture whose weights `edit` changes.
  static fs::path edited(const std::string& name, const std::function<void(WeightMap&)>& edit) {
    // Only config.json and model.safetensors are copied; the voices directory is not, so edited
    // models suit load tests but not synthesis.
    const fs::path d = *root_ / name;
    fs::create_directories(d);
    fs::copy(dir() / "config.json", d / "config.json", fs::copy_options::overwrite_existing);
    // The raw, unsanitized file weights are edited, so `edit` must use file names and file
    // layouts.
    auto [w, meta] = mx::load_safetensors((dir() / "model.safetensors").string());
    edit(w);
    mx::save_safetensors((d / "model.safetensors").string(), w);
    return d;
  }
  // Runs `f` and returns its exception message, or the literal "(no error)" when it returns
  // normally, so results can be compared as plain strings.
  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  static fs::path* root_;
};
// Allocated in SetUpTestSuite and freed in TearDownTestSuite; it is null outside the suite.
fs::path* KokoroModelTest::root_ = nullptr;

// Every tensor is zeros; only the key names and shapes matter to the sanitizer.
TEST(KokoroSanitize, RenamesAndLayouts) {
  WeightMap w;
  const auto put = [&](const std::string& k, mx::Shape s) { w.insert_or_assign(k, mx::zeros(s, mx::float32)); };
  put("predictor.lstm.weight_ih_l0_reverse", {8, 3});
  put("predictor.lstm.bias_hh_l0", {8});
  put("text_encoder.cnn.0.1.gamma", {4});
  put("text_encoder.cnn.0.1.beta", {4});
  put("decoder.generator.resblocks.0.alpha1.2", {1, 4, 1});
  put("bert.embeddings.position_ids", {1, 5});
  put("decoder.encode.conv1.weight_v", {512, 3, 3});
  put("decoder.encode.conv2.weight_v", {512, 256, 3});
  put("predictor.F0_proj.weight", {1, 64, 1});
  put("decoder.generator.noise_convs.0.weight", {4, 22, 12});
  const WeightMap s = KokoroModel::sanitize(w);
  // Exactly one entry is dropped, the position_ids table; every other key is kept under its old
  // name or a new one.
  EXPECT_EQ(s.size(), w.size() - 1);
  EXPECT_TRUE(s.count("predictor.lstm.Wx_backward"));
  EXPECT_TRUE(s.count("predictor.lstm.bias_hh_forward"));
  EXPECT_TRUE(s.count("text_encoder.cnn.0.1.weight") && s.count("text_encoder.cnn.0.1.bias"));
  EXPECT_TRUE(s.count("decoder.generator.resblocks.0.alpha1_2"));
  for (const auto& [k, v] : s) EXPECT_EQ(k.find("position_ids"), std::string::npos);
  EXPECT_EQ(s.at("decoder.encode.conv1.weight_v").shape(), (mx::Shape{512, 3, 3}));
  // The expected shapes show the last two axes swapped, for example {512, 256, 3} becoming {512,
  // 3, 256}; conv1's {512, 3, 3} looks the same either way.
  EXPECT_EQ(s.at("decoder.encode.conv2.weight_v").shape(), (mx::Shape{512, 3, 256}));
  EXPECT_EQ(s.at("predictor.F0_proj.weight").shape(), (mx::Shape{1, 1, 64}));
  EXPECT_EQ(s.at("decoder.generator.noise_convs.0.weight").shape(), (mx::Shape{4, 12, 22}));
  // A quantized export is laid out already: nothing is transposed.
  put("bert_encoder.scales", {4, 1});
  // Once a `.scales` key is present, the same conv and projection weights keep their stored
  // shapes.
  const WeightMap q = KokoroModel::sanitize(w);
  EXPECT_EQ(q.at("predictor.F0_proj.weight").shape(), (mx::Shape{1, 64, 1}));
  EXPECT_EQ(q.at("decoder.encode.conv2.weight_v").shape(), (mx::Shape{512, 256, 3}));
}

// Requires each model parameter to match a file entry exactly and the counts to agree, so no
// parameter keeps its initial value and no file entry goes unused.
TEST_F(KokoroModelTest, EveryParameterComesFromTheFile) {
  auto model = KokoroModel::fromModelDirectory(dir());
  EXPECT_FALSE(model->training());
  const WeightMap file = KokoroModel::sanitize(KokoroModel::loadWeights(dir()));
  size_t count = 0;
  model->visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
    ++count;
    auto it = file.find(path);
    // An ASSERT failure inside the lambda returns from that visit only; the remaining parameters
    // are still checked.
    ASSERT_NE(it, file.end()) << path << " left at its initial value";
    EXPECT_EQ(test::maxAbsDiff(p.value(), test::fromArray(it->second)), 0.0) << path;
  });
  EXPECT_EQ(count, file.size());

  // The same weights split over two files; a voices file beside them is never read as weights.
  const fs::path split = *root_ / "split";
  fixture::KokoroFixtureOptions o;
  o.splitWeights = true;
  fixture::writeKokoroFixture(split, o);
  // If loadWeights treated this file as weights, the counts below would differ and the extra name
  // would make loading throw.
  mx::save_safetensors((split / "voices.safetensors").string(),
                       std::vector<std::pair<std::string, mx::array>>{{"not_a_weight", mx::zeros({1})}});
  // The split fixture has no single weights file, so a matching count means the shards were
  // merged.
  EXPECT_FALSE(fs::exists(split / "model.safetensors"));
  EXPECT_EQ(KokoroModel::loadWeights(split).size(), KokoroModel::loadWeights(dir()).size());
  EXPECT_NO_THROW(KokoroModel::fromModelDirectory(split));
}

TEST_F(KokoroModelTest, LoadRefusesUnknownNamesAndWrongLayouts) {
  const std::string transposed = "decoder.generator.resblocks.0.convs1.1.weight_v";
  const fs::path bad = edited("transposed", [&](WeightMap& w) {
    // The fixture stores (out, in, k). Sanitizing swaps this edited copy back to the wrong order,
    // so the shape stops matching and the error names this key.
    w.insert_or_assign(transposed, mx::contiguous(mx::swapaxes(w.at(transposed), 1, 2)));  // (out, k, in)
  });
  try {
    KokoroModel::fromModelDirectory(bad);
    ADD_FAILURE() << "a transposed kernel loaded";
  } catch (const mx::nn::UpdateError& e) {
    EXPECT_EQ(e.kind(), mx::nn::UpdateError::Kind::mismatchedSize);
    EXPECT_EQ(e.key(), transposed);
  }
  const fs::path extra = edited("extra", [](WeightMap& w) { w.insert_or_assign("decoder.extra", mx::zeros({2})); });
  EXPECT_THROW(KokoroModel::fromModelDirectory(extra), mx::nn::UpdateError);
  const fs::path missing = edited("missing", [](WeightMap& w) { w.erase("bert_encoder.bias"); });
  // A missing entry does not fail the load, unlike the extra one above.
  EXPECT_NO_THROW(KokoroModel::fromModelDirectory(missing));
  EXPECT_THROW(KokoroModel::fromModelDirectory(*root_ / "nowhere"), std::exception);
  // A repository id needs text on both sides of a slash; "no-slash" and "/name" are rejected with
  // the message checked here.
  EXPECT_EQ(errorOf([] { KokoroModel::fromPretrained("no-slash", nullptr, hub::HubCache("/nonexistent")); }),
            "Invalid input: Invalid repository ID: no-slash");
  EXPECT_EQ(errorOf([] { KokoroModel::fromPretrained("/name", nullptr, hub::HubCache("/nonexistent")); }),
            "Invalid input: Invalid repository ID: /name");
}

TEST_F(KokoroModelTest, QuantizesOnlyLayersWhoseScalesTheCheckpointHolds) {
  // A quantized export is laid out for the tree already; one linear layer carries scales.
  const fs::path d = *root_ / "quantized";
  fs::create_directories(d);
  std::string config;
  {
    std::ifstream in(dir() / "config.json");
    config.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Inserts the quantization block directly after the opening brace, so it becomes the first key
  // of the otherwise unchanged config.
  config.insert(config.find('{') + 1, R"("quantization": {"group_size": 32, "bits": 4}, )");
  std::ofstream(d / "config.json") << config;
  // The file is saved already sanitized, because a quantized export is not transposed again on
  // load.
  WeightMap w = KokoroModel::sanitize(KokoroModel::loadWeights(dir()));
  const std::string layer = "bert.encoder.albert_layer_groups.0.albert_layers.0.ffn_output";
  // Returns the packed weight, its scales and its biases, using the same group size 32 and 4 bits
  // that the config declares.
  const auto q = mx::quantize(w.at(layer + ".weight"), 32, 4);
  w.insert_or_assign(layer + ".weight", q[0]);
  w.insert_or_assign(layer + ".scales", q[1]);
  w.insert_or_assign(layer + ".biases", q[2]);
  mx::save_safetensors((d / "model.safetensors").string(), w);
  // Voices are copied so that generate can load the default voice.
  fs::copy(dir() / "voices", d / "voices", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto model = KokoroModel::fromModelDirectory(d);
  std::map<std::string, std::string> kinds;
  for (auto& [path, m] : model->named_modules()) kinds[path] = m->name();
  // Only the layer whose scales are in the checkpoint becomes QuantizedLinear; its sibling ffn and
  // bert_encoder stay Linear even though the config enables quantization.
  EXPECT_EQ(kinds[layer], "QuantizedLinear");
  EXPECT_EQ(kinds["bert.encoder.albert_layer_groups.0.albert_layers.0.ffn"], "Linear");
  EXPECT_EQ(kinds["bert_encoder"], "Linear");
  const mx::array audio = model->generate("abd", std::nullopt, std::nullopt, std::nullopt, std::nullopt, GenerateParameters{});
  for (double v : test::fromArray(audio).v) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(KokoroModelTest, SynthesisIdsDurationsAndLength) {
  auto processor = std::make_shared<RecordingProcessor>();
  auto model = KokoroModel::fromModelDirectory(dir(), processor);
  EXPECT_EQ(processor->prepared, 1);
  EXPECT_EQ(model->sampleRate(), 24000);
  // 30 usable tokens, which leaves two positions for the boundary ids added around the phonemes.
  EXPECT_EQ(model->maxTokenCount(), 30);  // position table of 32
  // Samples produced per frame by the generator, used below to predict the audio length.
  const int U = model->decoder().generator().upsampleScale();

  const KokoroSynthesis r = model->generateWithDurations("hɛlˈoʊ", std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, model->defaultGenerationParameters());
  ASSERT_EQ(processor->languages.size(), 1u);
  // With no voice given, the processor receives "en-us".
  EXPECT_EQ(processor->languages[0], std::optional<std::string>("en-us"));
  EXPECT_EQ(r.phonemes, "hɛlˈoʊ");
  // Six phoneme symbols plus two boundary ids give eight durations.
  ASSERT_EQ(r.durations.shape(), (mx::Shape{6 + 2}));
  int frames = 0;
  for (double d : test::fromArray(r.durations).v) {
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 100);
    frames += int(d);
  }
  EXPECT_EQ(r.audio.ndim(), 1);
  // The decoder doubles the frame count and then emits U samples per frame; for example, 20 frames
  // with U = 60 give 2 * 20 * 60 = 2400 samples.
  EXPECT_EQ(r.audio.shape(0), 2 * frames * U);
  for (double v : test::fromArray(r.audio).v) ASSERT_TRUE(std::isfinite(v));

  // Unknown symbols drop out of the ids, not out of the phonemes.
  EXPECT_EQ(model->tokenize("hɛ\x01lˈ☃oʊ"), model->tokenize("hɛlˈoʊ"));
  EXPECT_EQ(model->tokenize("hɛlˈoʊ").size(), 6u);
  EXPECT_EQ(model->tokenize("\xff\xfe" "a"), model->tokenize("a"));

  // An empty string still gives audio from its two boundary ids; an unknown voice letter gives no language.
  const KokoroSynthesis empty = model->generateWithDurations("", "xx_voice", model->loadVoice("af_heart"),
                                                             std::nullopt, std::nullopt, GenerateParameters{});
  EXPECT_EQ(empty.durations.shape(), (mx::Shape{2}));
  // Each of the two durations is at least one frame, so the audio has at least 2 * 2 * U samples.
  EXPECT_GE(empty.audio.shape(0), 2 * 2 * U);
  // The voice name "xx_voice" has no recognised language letter, so the processor receives
  // nullopt.
  EXPECT_EQ(processor->languages.back(), std::nullopt);
}

TEST_F(KokoroModelTest, StyleRowFollowsTokenCount) {
  auto model = KokoroModel::fromModelDirectory(dir());
  // Only row min(rows - 1, n) is finite: any other row would poison the audio.
  auto styleWithRow = [](int rows, int good) {
    // Every row is NaN except row `good`, which gets small values between -0.3 and 0.3.
    std::vector<float> v(size_t(rows) * 256, std::numeric_limits<float>::quiet_NaN());
    for (int c = 0; c < 256; ++c) v[size_t(good) * 256 + c] = 0.1f * float((c % 7) - 3);
    return mx::array(v, {rows, 256}, mx::float32);
  };
  auto finite = [](const mx::array& a) {
    for (double x : test::fromArray(a).v)
      if (!std::isfinite(x)) return false;
    return true;
  };
  // "abd" has 3 tokens and there are 10 rows, so row 3 is used. "abdefhik" has 8 tokens, so row 4
  // of 5 is used, clamped to rows - 1. Row 2 is wrong for "abd", so NaN reaches the audio.
  EXPECT_TRUE(finite(model->generate("abd", std::nullopt, styleWithRow(10, 3), std::nullopt, std::nullopt, GenerateParameters{})));
  EXPECT_TRUE(finite(model->generate("abdefhik", std::nullopt, styleWithRow(5, 4), std::nullopt, std::nullopt, GenerateParameters{})));
  EXPECT_FALSE(finite(model->generate("abd", std::nullopt, styleWithRow(10, 2), std::nullopt, std::nullopt, GenerateParameters{})));
}

TEST_F(KokoroModelTest, RefusesBadSpeedLongInputAndMissingVoice) {
  auto model = KokoroModel::fromModelDirectory(dir());
  const auto say = [&](const std::string& text, const std::optional<std::string>& voice = std::nullopt) {
    return errorOf([&] { model->generate(text, voice, std::nullopt, std::nullopt, std::nullopt, GenerateParameters{}); });
  };
  // Zero, negative, NaN and infinite speeds all give the same message.
  for (float speed : {0.0f, -1.0f, std::nanf(""), INFINITY}) {
    model->setSpeed(speed);
    EXPECT_EQ(say("ab"), "Invalid input: Speed must be a positive number") << speed;
  }
  model->setSpeed(2.0f);
  const mx::array fast = model->generateWithDurations("abdefhik", std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt, GenerateParameters{}).durations;
  model->setSpeed(0.5f);
  const mx::array slow = model->generateWithDurations("abdefhik", std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt, GenerateParameters{}).durations;
  // A higher speed gives fewer total duration frames than a lower one for the same text.
  EXPECT_LT(mx::sum(fast).item<int>(), mx::sum(slow).item<int>());
  model->setSpeed(1.0f);
  // Exactly 30 tokens is accepted. With 31 'a' plus "\x01", the dropped byte is not counted, so
  // the message reports 31 tokens.
  EXPECT_EQ(say(std::string(30, 'a')), "(no error)");
  EXPECT_EQ(say(std::string(31, 'a') + "\x01"), "Invalid input: Input too long: 31 tokens exceeds max 30");
  // The message lists every voice available in the fixture, which here is only af_heart.
  EXPECT_EQ(say("ab", "zz_missing"), "Invalid input: Voice 'zz_missing' not found. Available: af_heart");
}

TEST_F(KokoroModelTest, StreamsOneAudioEventAndHonoursCancellation) {
  auto model = KokoroModel::fromModelDirectory(dir());
  // With or without the 0.5 interval argument, the stream yields exactly one audio event and
  // nothing else.
  for (bool interval : {false, true}) {
    auto stream = interval ? model->generateStream("abd", std::nullopt, std::nullopt, std::nullopt, std::nullopt, GenerateParameters{}, 0.5)
                           : model->generateStream("abd", std::nullopt, std::nullopt, std::nullopt, std::nullopt, GenerateParameters{});
    int audio = 0, other = 0;
    while (auto e = stream->next()) (e->asAudio() ? audio : other)++;
    EXPECT_EQ(audio, 1);
    EXPECT_EQ(other, 0);
  }
  platform::CancellationToken token;
  // The token is cancelled before the call, so generation must throw CancellationError rather than
  // return audio.
  token.cancel();
  EXPECT_THROW(model->generateWithDurations("abd", std::nullopt, std::nullopt, std::nullopt, std::nullopt, GenerateParameters{}, &token),
               CancellationError);
  // Errors end the stream.
  auto failing = model->generateStream("abd", "zz_missing", std::nullopt, std::nullopt, std::nullopt, GenerateParameters{});
  // The voice error does not appear when the stream is created; it is thrown from next().
  EXPECT_EQ(errorOf([&] { while (failing->next()) {} }), "Invalid input: Voice 'zz_missing' not found. Available: af_heart");
}

}  // namespace
}  // namespace sonarel
