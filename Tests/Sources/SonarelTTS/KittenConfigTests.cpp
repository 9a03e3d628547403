/*
 * Decodes KittenTTSConfig from the tiny fixture's JSON and from edited copies of it. The tests
 * cover defaults and optional members, required keys whose removal must fail with DecodingError,
 * and values the model cannot run, including speed priors that must be finite and positive. The
 * edits are plain text operations, so each test depends on how the fixture spells the members it
 * touches.
 */
#include <gtest/gtest.h>

#include <string>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSConfig.h"
#include "Tools/kitten-fixture/KittenFixture.h"

namespace sonarel {
namespace {

using fixture::KittenFixtureSize;

// Erases from the quoted member name through the next comma, removing the member and its
// separator. An absent member leaves the text unchanged.
std::string without(std::string json, const std::string& member) {
  const size_t at = json.find("\"" + member + "\"");
  if (at == std::string::npos) return json;
  const size_t comma = json.find(',', at);
  json.erase(at, comma - at + 1);
  return json;
}

TEST(KittenConfig, DefaultsAndOptionalMembers) {
  const std::string base = fixture::kittenFixtureConfig(KittenFixtureSize::tiny);
  const KittenTTSConfig c = KittenTTSConfig::decode(base);
  EXPECT_EQ(c.modelType, "kitten");
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.voicesPath, "voices.npz");
  EXPECT_EQ(c.decoderOutDim, 16);
  EXPECT_FALSE(c.speedPriors);
  EXPECT_FALSE(c.voiceAliases);
  EXPECT_FALSE(c.quantization);
  EXPECT_EQ(c.maxInputTokens(), 62);

  // Without decoder_out_dim the last block is max_conv_dim wide.
  const KittenTTSConfig m = KittenTTSConfig::decode(without(base, "decoder_out_dim"));
  EXPECT_FALSE(m.decoderOutDim);
  EXPECT_EQ(m.decoderOutputWidth(), 16);

  const KittenTTSConfig q = KittenTTSConfig::decode(fixture::kittenFixtureConfig(
      KittenFixtureSize::tiny, R"("quantization_config": {"group_size": 32, "bits": 8}, "voices_path": "v.npz",
      "speed_priors": {"a": 0.8}, "voice_aliases": {"b": "a"})"));
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->groupSize, 32);
  EXPECT_EQ(q.quantization->bits, 8);
  EXPECT_EQ(q.voicesPath, "v.npz");
  EXPECT_FLOAT_EQ(q.speedPriors->at("a"), 0.8f);
  EXPECT_EQ(q.voiceAliases->at("b"), "a");

  // When both "quantization" and "quantization_config" are present, "quantization" wins: group
  // size 64, not 32.
  const KittenTTSConfig both = KittenTTSConfig::decode(fixture::kittenFixtureConfig(
      KittenFixtureSize::tiny, R"("quantization": {"group_size": 64, "bits": 4}, "quantization_config": {"group_size": 32, "bits": 8})"));
  EXPECT_EQ(both.quantization->groupSize, 64);
}

TEST(KittenConfig, RequiredKeysFailToDecode) {
  const std::string base = fixture::kittenFixtureConfig(KittenFixtureSize::tiny);
  for (const char* key : {"model_type", "hidden_dim", "max_conv_dim", "max_dur", "n_layer", "n_mels", "n_token",
                          "style_dim", "text_encoder_kernel_size", "asr_res_dim", "plbert"}) {
    const std::string text = without(base, key);
    // Ensures the key was really present; otherwise the text would be unchanged and would decode
    // without error.
    ASSERT_NE(text, base) << key;
    EXPECT_THROW(KittenTTSConfig::decode(text), orvane::DecodingError) << key;
  }
  // A model_type given as a number also fails to decode.
  EXPECT_THROW(KittenTTSConfig::decode(R"({"model_type": 3})"), orvane::DecodingError);
}

TEST(KittenConfig, RefusesWhatTheModelCannotRun) {
  const std::string base = fixture::kittenFixtureConfig(KittenFixtureSize::tiny);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    // Replaces only the first occurrence of from.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Decoder output narrower than the generator's first stage; a hop the vocoder's transforms do not use.
  EXPECT_THROW(KittenTTSConfig::decode(replaced("\"decoder_out_dim\": 16", "\"decoder_out_dim\": 12")),
               orvane::DecodingError);
  EXPECT_THROW(KittenTTSConfig::decode(replaced("\"gen_istft_hop_size\": 5", "\"gen_istft_hop_size\": 2")),
               orvane::DecodingError);
  EXPECT_THROW(KittenTTSConfig::decode(replaced("\"style_dim\": 128", "\"style_dim\": 64")), orvane::DecodingError);

  // Zero, negative, infinite and NaN priors are each refused with an invalidConfiguration
  // ModelFactoryError whose message names the voice in quotes. Any other exception type escapes
  // the catch and fails the test.
  for (const char* prior : {"0", "-0.5", "Infinity", "NaN"}) {
    const std::string text =
        fixture::kittenFixtureConfig(KittenFixtureSize::tiny, std::string(R"("speed_priors": {"v": )") + prior + "}");
    try {
      KittenTTSConfig::decode(text);
      ADD_FAILURE() << prior << " accepted";
    } catch (const orvane::ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), orvane::ModelFactoryError::Case::invalidConfiguration) << prior;
      EXPECT_NE(std::string(e.what()).find("'v'"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sonarel
