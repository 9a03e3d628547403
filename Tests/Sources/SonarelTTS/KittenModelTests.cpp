/*
 * Exercises KittenTTSModel end to end on a tiny generated fixture. The tests cover weight-name
 * sanitising, loading and speaking, input preparation with voices, aliases, speed priors and style
 * rows, length limits, NaN durations, weight and voice file errors, and streaming with
 * cancellation. A suite-level fixture writes the model directory once into a per-process temp
 * folder and loads one shared model. Tests that change weights or files load their own copies, so
 * the shared model stays as written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <unistd.h>

#include "Platform/Array/io.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelCore/AudioGeneration.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenDecoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenGenerator.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSModel.h"
#include "Tools/kitten-fixture/KittenFixture.h"

namespace sonarel {
namespace {

namespace fs = std::filesystem;

// A TextProcessor that counts prepare calls, records each requested language and returns the text
// in brackets. It can be set to throw from prepare, to test the loading order.
class CountingProcessor : public TextProcessor {
 public:
  explicit CountingProcessor(bool failPrepare = false) : failPrepare_(failPrepare) {}
  void prepare() override {
    if (failPrepare_) throw std::runtime_error("front end unavailable");
    ++prepared;
  }
  std::string process(const std::string& text, const std::optional<std::string>& language) override {
    languages.push_back(language);
    return "[" + text + "]";  // brackets are not in the table
  }
  int prepared = 0;
  std::vector<std::optional<std::string>> languages;

 private:
  bool failPrepare_;
};

// Returns the message of a std::exception thrown by f, or "(no error)" when none is thrown; other
// exception types propagate.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Casts to int32 and forces a contiguous layout, so the element range can be copied directly.
std::vector<std::int32_t> ints(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(a, mx::int32));
  return std::vector<std::int32_t>(c.data<std::int32_t>(), c.data<std::int32_t>() + c.size());
}

class KittenModelTest : public ::testing::Test {
 protected:
  // Writes the fixture with three voices, a 0.8 speed prior on expr-voice-5-m and the alias bella,
  // then loads it once for the suite. The process id in the folder name keeps concurrent runs
  // apart. The heap-held statics are freed in TearDownTestSuite, the model before its directory is
  // removed.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("kitten-model-" + std::to_string(::getpid())));
    fixture::KittenFixtureOptions o;
    o.voices = {"expr-voice-5-m", "b-voice", "a-voice"};
    o.extraConfig = R"("speed_priors": {"expr-voice-5-m": 0.8}, "voice_aliases": {"bella": "expr-voice-5-m"})";
    fixture::writeKittenFixture(*root_ / "tiny", o);
    model_ = new std::shared_ptr<KittenTTSModel>(KittenTTSModel::fromModelDirectory(*root_ / "tiny"));
  }
  static void TearDownTestSuite() {
    delete model_;
    fs::remove_all(*root_);
    delete root_;
  }
  static fs::path dir() { return *root_ / "tiny"; }
  static KittenTTSModel& model() { return **model_; }
  // A copy of the tiny fixture; `edit` then changes its files.
  static fs::path copy(const std::string& name, const std::function<void(const fs::path&)>& edit = {}) {
    const fs::path d = *root_ / name;
    // Removing the destination first keeps a rerun from copying into stale contents.
    fs::remove_all(d);
    fs::copy(dir(), d, fs::copy_options::recursive);
    if (edit) edit(d);
    return d;
  }
  static fs::path* root_;
  static std::shared_ptr<KittenTTSModel>* model_;
};
fs::path* KittenModelTest::root_ = nullptr;
std::shared_ptr<KittenTTSModel>* KittenModelTest::model_ = nullptr;

// sanitize renames only the dotted alpha indices, for example alpha1.0 to alpha1_0, and leaves
// other keys and every shape unchanged.
TEST(KittenSanitize, RenamesOnlyTheResidualFactors) {
  KittenTTSModel::WeightMap w;
  for (const char* k : {"decoder.generator.resblocks.0.alpha1.0", "decoder.generator.resblocks.0.alpha2.2",
                        "predictor.lstm.weight_ih_l0", "text_encoder.cnn.0.1.gamma"})
    w.insert_or_assign(k, mx::zeros({2, 3, 4}));
  const auto s = KittenTTSModel::sanitize(w);
  ASSERT_EQ(s.size(), 4u);
  for (const char* k : {"decoder.generator.resblocks.0.alpha1_0", "decoder.generator.resblocks.0.alpha2_2",
                        "predictor.lstm.weight_ih_l0", "text_encoder.cnn.0.1.gamma"}) {
    ASSERT_TRUE(s.count(k)) << k;
    EXPECT_EQ(s.at(k).shape(), (mx::Shape{2, 3, 4})) << k;
  }
}

TEST_F(KittenModelTest, FixtureLoadsAndSpeaks) {
  auto processor = std::make_shared<CountingProcessor>();
  auto m = KittenTTSModel::fromModelDirectory(dir(), processor);
  EXPECT_EQ(processor->prepared, 1);
  EXPECT_EQ(m->sampleRate(), 24000);
  // Every parameter is the file's value (alpha names mapped back).
  auto [file, meta] = mx::load_safetensors((dir() / "model.safetensors").string());
  int checked = 0;
  m->visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
    std::string key = path;
    for (const char* a : {".alpha1_", ".alpha2_"})
      if (size_t at = key.find(a); at != std::string::npos) key[at + 7] = '.';
    ASSERT_TRUE(file.count(key)) << key;
    EXPECT_TRUE(mx::array_equal(p.value(), file.at(key))) << key;
    ++checked;
  });
  // Every tensor in the file was visited, so no stored weight went unused.
  EXPECT_EQ(checked, int(file.size()));

  const mx::array audio = m->generate("hello", "a-voice", std::nullopt, std::nullopt, "en-us", GenerateParameters{});
  EXPECT_EQ(processor->languages.back(), std::optional<std::string>("en-us"));
  ASSERT_EQ(audio.ndim(), 1);
  EXPECT_EQ(audio.dtype(), mx::float32);
  EXPECT_TRUE(mx::all(mx::isfinite(audio)).item<bool>());

  // Samples: two frames per aligned frame, upsampled by rates x hop.
  const auto in = m->prepareInputs("hello", "a-voice", std::nullopt, 1.0f);
  const auto out = (*m)(in.inputIds, in.refS, 1.0f);
  std::int64_t frames = 0;
  for (const std::int32_t d : ints(out.predDur)) {
    EXPECT_GE(d, 1);
    frames += d;
  }
  EXPECT_EQ(out.audio.shape(), (mx::Shape{1, int(2 * frames * m->decoder().generator().upsampleScale())}));
}

TEST_F(KittenModelTest, InputsVoicesAliasesPriorsAndStyleRows) {
  const auto voiceRow = [&](const std::string& voice, int row) {
    return mx::slice(model().voices().at(voice), {row, 0}, {row + 1, 256});
  };
  // Default voice and its prior; an alias takes both; another voice keeps speed 1.
  const auto d = model().prepareInputs("abc", std::nullopt, std::nullopt, 1.0f);
  EXPECT_EQ(ints(d.inputIds), (std::vector<std::int32_t>{0, 43, 44, 45, 0}));
  EXPECT_FLOAT_EQ(d.speed, 0.8f);
  EXPECT_TRUE(mx::array_equal(d.refS, voiceRow("expr-voice-5-m", 3)));
  const auto alias = model().prepareInputs("abc", "bella", std::nullopt, 1.0f);
  EXPECT_FLOAT_EQ(alias.speed, 0.8f);
  EXPECT_TRUE(mx::array_equal(alias.refS, d.refS));
  EXPECT_FLOAT_EQ(model().prepareInputs("abc", "a-voice", std::nullopt, 1.0f).speed, 1.0f);

  // The row follows the characters of the text as given, not the ids.
  const struct {
    std::string text;
    int row;
    size_t ids;
  } rows[] = {{"", 0, 2}, {"1234567890", 10, 2}, {std::string(1000, '7'), 399, 2}, {"a\xCC\x81" "b", 2, 3}};
  for (const auto& r : rows) {
    const auto in = model().prepareInputs(r.text, "b-voice", std::nullopt, 1.0f);
    EXPECT_EQ(size_t(in.inputIds.shape(1)), r.ids) << r.text.size();
    EXPECT_TRUE(mx::array_equal(in.refS, voiceRow("b-voice", r.row))) << r.text.size();
  }

  // The message lists the available voices in alphabetical order.
  EXPECT_EQ(errorOf([&] { model().prepareInputs("a", "zed", std::nullopt, 1.0f); }),
            "Invalid input: Voice 'zed' not available. Choose from: a-voice, b-voice, expr-voice-5-m");
}

TEST_F(KittenModelTest, RefusesInputsLongerThanThePositionTable) {
  // 64 positions: 62 phonemes between the two pad ids.
  EXPECT_EQ(errorOf([&] { model().prepareInputs(std::string(62, 'a'), std::nullopt, std::nullopt, 1.0f); }),
            "(no error)");
  EXPECT_EQ(errorOf([&] { model().prepareInputs(std::string(63, 'a'), std::nullopt, std::nullopt, 1.0f); }),
            "Invalid input: Input too long: 63 tokens exceeds max 62");
  // Calling the model directly with 65 ids skips prepareInputs and is still refused, with
  // AudioGenerationError.
  EXPECT_THROW(model()(mx::zeros({1, 65}, mx::int32), mx::zeros({1, 256}), 1.0f), AudioGenerationError);
}

TEST_F(KittenModelTest, NaNDurationsBecomeOneFrame) {
  // Loads a private model, because the update below would otherwise change the shared one.
  auto m = KittenTTSModel::fromModelDirectory(dir());
  std::vector<std::pair<std::string, mx::array>> nan;
  m->visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
    if (path == "predictor.duration_proj.linear_layer.bias")
      nan.emplace_back(path, mx::full(p.shape(), std::numeric_limits<float>::quiet_NaN()));
  });
  ASSERT_EQ(nan.size(), 1u);
  m->update(mx::nn::ModuleParameters::unflattened(nan), mx::nn::VerifyUpdate::noUnusedKeys);
  const auto in = m->prepareInputs("abcd", "a-voice", std::nullopt, 1.0f);
  const auto out = (*m)(in.inputIds, in.refS, 1.0f);
  // "abcd" plus two pads is 6 tokens, each given one frame when every predicted duration is NaN,
  // so the audio has 2 * 6 * upsampleScale samples.
  EXPECT_EQ(ints(out.predDur), (std::vector<std::int32_t>(6, 1)));
  EXPECT_EQ(out.audio.shape(1), 2 * 6 * m->decoder().generator().upsampleScale());
}

TEST_F(KittenModelTest, WeightFilesAndTheirErrors) {
  // Without model.safetensors every other weights file is read, never voices.safetensors.
  const fs::path split = *root_ / "split";
  fixture::KittenFixtureOptions o;
  o.splitWeights = true;
  fixture::writeKittenFixture(split, o);
  EXPECT_EQ(errorOf([&] { KittenTTSModel::fromModelDirectory(split); }), "(no error)");
  mx::save_safetensors((split / "stray.safetensors").string(),
                       std::vector<std::pair<std::string, mx::array>>{{"decoder.nothing", mx::zeros({2})}});
  // The stray weights file is read in the split layout, and its key, which the model lacks, makes
  // loading fail.
  EXPECT_NE(errorOf([&] { KittenTTSModel::fromModelDirectory(split); }), "(no error)");
  // With model.safetensors, the stray file is not read.
  const fs::path single = copy("single", [](const fs::path& d) {
    mx::save_safetensors((d / "stray.safetensors").string(),
                         std::vector<std::pair<std::string, mx::array>>{{"decoder.nothing", mx::zeros({2})}});
  });
  EXPECT_EQ(errorOf([&] { KittenTTSModel::fromModelDirectory(single); }), "(no error)");

  // The text processor is prepared before any weight is read.
  const fs::path broken = copy("broken", [](const fs::path& d) { std::ofstream(d / "model.safetensors") << "junk"; });
  // Only the processor's error surfaces, even though model.safetensors is junk. With the default
  // processor, the junk file itself makes loading fail.
  EXPECT_EQ(errorOf([&] { KittenTTSModel::fromModelDirectory(broken, std::make_shared<CountingProcessor>(true)); }),
            "front end unavailable");
  EXPECT_NE(errorOf([&] { KittenTTSModel::fromModelDirectory(broken); }), "(no error)");
}

TEST_F(KittenModelTest, VoicesFileErrors) {
  const auto voices = [&](const std::string& name, std::vector<std::pair<std::string, mx::array>> tensors) {
    return copy(name, [&](const fs::path& d) {
      fs::remove(d / "voices.safetensors");
      if (!tensors.empty()) mx::save_safetensors((d / "voices.safetensors").string(), tensors);
    });
  };
  // A missing voices.safetensors is refused. A voices.npz is recognised by name and refused with a
  // conversion hint.
  EXPECT_EQ(errorOf([&] { KittenTTSModel::fromModelDirectory(voices("none", {})); }),
            "Invalid input: No voices file found in model directory");
  const fs::path npz = voices("npz", {});
  std::ofstream(npz / "voices.npz") << "PK";
  EXPECT_EQ(errorOf([&] { KittenTTSModel::fromModelDirectory(npz); }),
            "Invalid input: voices.npz format not supported. Convert to safetensors using scripts/convert_voices_npz");
  const struct {
    const char* name;
    mx::array value;
  } bad[] = {{"rows0", mx::zeros({0, 256})}, {"flat", mx::zeros({256})}, {"cube", mx::zeros({4, 1, 256})},
             {"narrow", mx::zeros({4, 128})}, {"ints", mx::zeros({4, 256}, mx::int32)}};
  // Zero rows, one or three dimensions, a width other than 256, and integer data are each refused
  // as having no voice data.
  for (const auto& b : bad)
    EXPECT_EQ(errorOf([&] { KittenTTSModel::fromModelDirectory(voices(b.name, {{"v", b.value}})); }),
              "Invalid input: Voice 'v' file has no voice data")
        << b.name;
  // Any floating type is taken as float32.
  auto m = KittenTTSModel::fromModelDirectory(voices("half", {{"v", mx::ones({3, 256}, mx::float16)}}));
  EXPECT_EQ(m->voices().at("v").dtype(), mx::float32);
}

TEST_F(KittenModelTest, StreamsOneAudioEventAndHonoursCancellation) {
  // The whole utterance arrives as one audio event, with no events of any other kind.
  auto stream = model().generateStream("abd", "a-voice", std::nullopt, std::nullopt, std::nullopt, GenerateParameters{});
  int audio = 0, other = 0;
  while (auto e = stream->next()) (e->asAudio() ? audio : other)++;
  EXPECT_EQ(audio, 1);
  EXPECT_EQ(other, 0);
  platform::CancellationToken token;
  token.cancel();
  // A token cancelled before the call makes synthesize throw CancellationError.
  EXPECT_THROW(model().synthesize("abd", std::nullopt, std::nullopt, &token), CancellationError);
  // An unknown voice does not fail when the stream is created; the error is raised from next().
  auto failing = model().generateStream("abd", "zed", std::nullopt, std::nullopt, std::nullopt, GenerateParameters{});
  EXPECT_EQ(errorOf([&] { while (failing->next()) {} }),
            "Invalid input: Voice 'zed' not available. Choose from: a-voice, b-voice, expr-voice-5-m");
}

}  // namespace
}  // namespace sonarel
