/*
 * Tests `KokoroConfig::decode` on a small JSON document built by `config`, checking defaults for
 * absent keys and the handling of null, unknown and alternate keys. It also round-trips the
 * vocoder record through `encode` and a `JSONReader`. A case list then requires
 * `orvane::DecodingError` for type mismatches, missing sections and inconsistent sizes.
 */
#include <gtest/gtest.h>

#include <string>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroConfig.h"

namespace sonarel {
namespace {

// Minimal config with `extra` spliced into the top level and into "istftnet"/"plbert".
std::string config(const std::string& extra = "", const std::string& istft = "", const std::string& plbert = "") {
  // `extra` is spliced before "plbert", so it must end with a comma. The `istft` and `plbert`
  // strings are appended after a section's last key, so they must start with a comma.
  return R"({"hidden_dim": 8, "n_token": 10, "vocab": {"a": 1, "b": 2},)" + extra +
         R"("plbert": {"num_hidden_layers": 2, "num_attention_heads": 2, "hidden_size": 8,
                       "intermediate_size": 16, "max_position_embeddings": 40)" + plbert + R"(},
            "istftnet": {"resblock_kernel_sizes": [3], "upsample_rates": [2], "upsample_initial_channel": 8,
                         "resblock_dilation_sizes": [[1, 3, 5]], "upsample_kernel_sizes": [4],
                         "gen_istft_n_fft": 4, "gen_istft_hop_size": 2)" + istft + "}}";
}

TEST(KokoroConfig, DefaultsAndAlternateKeys) {
  const KokoroConfig c = KokoroConfig::decode(config());
  EXPECT_EQ(c.modelType, "kokoro");
  EXPECT_EQ(c.dimIn, 64);
  EXPECT_FLOAT_EQ(c.dropout, 0.2f);
  EXPECT_EQ(c.maxDur, 50);
  EXPECT_EQ(c.nLayer, 3);
  EXPECT_EQ(c.styleDim, 128);
  EXPECT_EQ(c.textEncoderKernelSize, 5);
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.asrResDim, 64);
  EXPECT_FALSE(c.quantization);
  EXPECT_FLOAT_EQ(c.plbert.hiddenDropoutProb, 0.1f);
  EXPECT_EQ(c.plbert.embeddingSize, 128);
  EXPECT_EQ(c.vocab.at("b"), 2);
  // 38 is two below max_position_embeddings 40.
  EXPECT_EQ(c.maxInputTokens(), 38);

  // A null sample rate falls back to the default, and an unknown key is ignored.
  EXPECT_EQ(KokoroConfig::decode(config(R"("sample_rate": null, "unknown": [1],)")).sampleRate, 24000);
  // The plbert "dropout" key sets `hiddenDropoutProb`.
  EXPECT_FLOAT_EQ(KokoroConfig::decode(config("", "", R"(, "dropout": 0.0)")).plbert.hiddenDropoutProb, 0.0f);
  const auto q = KokoroConfig::decode(
      config(R"("quantization": null, "quantization_config": {"group_size": 32, "bits": 4},)"));
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->groupSize, 32);
  const auto both = KokoroConfig::decode(config(
      R"("quantization": {"group_size": 64, "bits": 8}, "quantization_config": {"group_size": 32, "bits": 4},)"));
  // When both keys are present, "quantization" wins: bits 8, not 4.
  EXPECT_EQ(both.quantization->bits, 8);
}

TEST(KokoroConfig, EncodesVocoderRecord) {
  const KokoroConfig c = KokoroConfig::decode(config());
  const auto again = ISTFTNetConfig::decode(orvane::JSONReader(c.istftnet.encode()));
  EXPECT_EQ(again.resblockDilationSizes, c.istftnet.resblockDilationSizes);
  EXPECT_EQ(again.genIstftHopSize, 2);
}

TEST(KokoroConfig, RefusesWhatCannotRun) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {config(R"("sample_rate": "24000",)"), "sample rate as text"},
      {R"({"hidden_dim": 8, "n_token": 10, "vocab": {}, "plbert": {}})", "missing sections"},
      {config(R"("style_dim": 64,)"), "style width"},
      {config("", R"(, "gen_istft_n_fft": 5)"), "odd FFT size"},
      {config("", R"(, "gen_istft_n_fft": 6, "gen_istft_hop_size": 4)"), "hop not dividing FFT size"},
      {config("", R"(, "upsample_rates": [2, 2])"), "fewer kernel sizes than rates"},
      {config("", R"(, "resblock_dilation_sizes": [[1, 3]])"), "two dilations"},
      {config("", "", R"(, "num_attention_heads": 3)"), "heads not dividing width"},
      {config("", "", R"(, "num_hidden_groups": 3)"), "more groups than layers"},
      {config("", "", R"(, "max_position_embeddings": 2)"), "no room for boundary tokens"},
      {config(R"("vocab": {"a": 10},)"), "id outside the embeddings"},
  };
  // Each case must throw the decoding error. The reason string labels any failure.
  for (const auto& c : cases) EXPECT_THROW(KokoroConfig::decode(c.text), orvane::DecodingError) << c.why;
}

}  // namespace
}  // namespace sonarel
