/*
 * Tests the voice store, which loads per-voice safetensors packs from a voices subdirectory,
 * returns them as float32 rank-2 arrays, caches them and reports bad names or contents as
 * invalidInput errors with fixed messages. It also tests the free helpers that map a voice name to
 * a language and check speed and input length. The fixture gives each process its own temporary
 * model directory and removes it after each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include "Platform/Array/io.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelCore/AudioGeneration.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroVoices.h"

namespace sonarel {
namespace {

namespace fs = std::filesystem;

class VoiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a directory.
    dir_ = fs::temp_directory_path() / ("kokoro-voices-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "voices");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::unordered_map<std::string, mx::array>& arrays) {
    mx::save_safetensors((dir_ / "voices" / (name + ".safetensors")).string(), arrays);
  }
  // Returns "(no error)" when loading succeeds, so an unexpected success shows up as a message
  // mismatch.
  std::string message(KokoroVoiceStore& store, const std::string& name) {
    try {
      store.loadVoice(name);
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
      return e.message();
    }
    return "(no error)";
  }
  fs::path dir_;
};

TEST_F(VoiceStoreTest, LoadsConvertsAndCaches) {
  // A float16 pack of shape [510, 1, 256] must come back as float32 [510, 256], with the middle
  // axis dropped.
  write("af_heart", {{"voice", mx::astype(mx::ones({510, 1, 256}), mx::float16)}});
  // The pack holds an extra tensor; only the one named "voice" is used.
  write("bf_emma", {{"other", mx::zeros({3, 256})}, {"voice", mx::ones({2, 256})}});
  KokoroVoiceStore store(dir_.string());
  const mx::array v = store.loadVoice("af_heart");
  EXPECT_EQ(v.shape(), (mx::Shape{510, 256}));
  EXPECT_EQ(v.dtype(), mx::float32);
  EXPECT_EQ(store.loadVoice("bf_emma").shape(0), 2);
  // After the file is deleted, a second load still succeeds from the cache, while availableVoices
  // lists only the files still on disk.
  fs::remove(dir_ / "voices" / "af_heart.safetensors");
  EXPECT_EQ(store.loadVoice("af_heart").shape(0), 510);
  EXPECT_EQ(store.availableVoices(), std::vector<std::string>{"bf_emma"});
}

TEST_F(VoiceStoreTest, RefusesMissingOrMalformedPacks) {
  write("b", {{"voice", mx::ones({1, 256})}});
  write("a", {{"voice", mx::ones({1, 256})}});
  write("empty_rows", {{"voice", mx::ones({0, 256})}});
  write("narrow", {{"voice", mx::ones({4, 128})}});
  write("flat", {{"voice", mx::ones({256})}});
  write("ints", {{"voice", mx::ones({2, 256}, mx::int32)}});
  KokoroVoiceStore store(dir_.string());
  // Names are listed sorted and joined by ", ", and malformed packs are included, so listing does
  // not inspect contents.
  EXPECT_EQ(message(store, "zz"), "Voice 'zz' not found. Available: a, b, empty_rows, flat, ints, narrow");
  // This path would reach the existing pack "a", yet it is still reported as not found.
  EXPECT_EQ(message(store, "../voices/a"), "Voice '../voices/a' not found. Available: a, b, empty_rows, flat, ints, narrow");
  // Zero rows, width 128 instead of 256, rank 1 and an integer dtype all give the same message.
  for (const char* bad : {"empty_rows", "narrow", "flat", "ints"})
    EXPECT_EQ(message(store, bad), std::string("Voice '") + bad + "' file has no voice data");
  // Without a directory, loading fails with its own message and listing returns an empty vector
  // instead of failing.
  KokoroVoiceStore none(std::nullopt);
  EXPECT_EQ(message(none, "a"), "Voice 'a' not available: no model directory");
  EXPECT_TRUE(none.availableVoices().empty());
}

TEST(KokoroVoices, LanguageFromFirstCharacter) {
  EXPECT_EQ(languageForVoice("af_heart"), "en-us");
  EXPECT_EQ(languageForVoice("bm_george"), "en-gb");
  EXPECT_EQ(languageForVoice("zf_xiaobei"), "cmn");
  // The letter match is case-sensitive; an unknown letter or an empty name gives no language.
  EXPECT_EQ(languageForVoice("Af"), std::nullopt);
  EXPECT_EQ(languageForVoice("q"), std::nullopt);
  EXPECT_EQ(languageForVoice(""), std::nullopt);
  // The whole name is examined, not just the first byte: a combining mark after the letter makes
  // it unrecognised.
  EXPECT_EQ(languageForVoice("a\xCC\x81x"), std::nullopt);  // a + combining acute
}

TEST(KokoroVoices, SpeedAndLengthChecks) {
  // Zero, negative, NaN and infinity are all refused with one message; ADD_FAILURE prints the
  // value when nothing is thrown.
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    try {
      checkSpeed(bad);
      ADD_FAILURE() << bad;
    } catch (const AudioGenerationError& e) {
      EXPECT_STREQ(e.what(), "Invalid input: Speed must be a positive number");
    }
  }
  EXPECT_NO_THROW(checkSpeed(0.5f));
  // A length equal to the maximum passes; one more token fails.
  EXPECT_NO_THROW(checkInputLength(510, 510));
  try {
    checkInputLength(511, 510);
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.message(), "Input too long: 511 tokens exceeds max 510");
  }
}

}  // namespace
}  // namespace sonarel

#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroMultilingualProcessor.h"

namespace sonarel {
namespace {

TEST(KokoroMultilingualProcessor, TableAgreesWithVoiceLookup) {
  const auto& table = KokoroMultilingualProcessor::voiceLanguageMap();
  // Every entry of the nine-entry table is checked by building a name of the form <letter>f_x.
  EXPECT_EQ(table.size(), 9u);
  for (const auto& [first, code] : table) EXPECT_EQ(KokoroMultilingualProcessor::languageForVoice(first + "f_x"), code);
  KokoroMultilingualProcessor p;
  EXPECT_THROW(p.prepareFor("fr"), AudioGenerationError);
}

}  // namespace
}  // namespace sonarel
