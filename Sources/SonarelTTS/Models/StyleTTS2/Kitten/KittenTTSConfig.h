#pragma once
// The Kitten model directory's config.json.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/StyleTTS2Config.h"

namespace sonarel {

struct KittenTTSConfig {
  std::string modelType;
  std::int64_t hiddenDim = 0;
  std::int64_t maxConvDim = 0;
  std::int64_t maxDur = 0;
  std::int64_t nLayer = 0;
  std::int64_t nMels = 0;
  std::int64_t nToken = 0;
  std::int64_t styleDim = 0;
  std::int64_t textEncoderKernelSize = 0;
  std::int64_t asrResDim = 0;
  std::int64_t sampleRate = 24000;
  std::optional<std::int64_t> decoderOutDim;
  std::string voicesPath = "voices.npz";
  std::optional<std::map<std::string, float>> speedPriors;
  std::optional<std::map<std::string, std::string>> voiceAliases;
  PLBertConfig plbert;
  ISTFTNetConfig istftnet;
  std::optional<orvane::BaseConfiguration::Quantization> quantization;

  // Phoneme ids one input may hold: the position table less the two pad ids.
  std::int64_t maxInputTokens() const { return plbert.maxPositionEmbeddings - 2; }
  // Width of the decoder's last block: decoder_out_dim, else max_conv_dim.
  std::int64_t decoderOutputWidth() const { return decoderOutDim.value_or(maxConvDim); }

  // Throws the decoding error for a missing required key or a wrong type.
  static KittenTTSConfig decode(const orvane::JSONReader& reader);
  // config.json text: decode, then validate.
  static KittenTTSConfig decode(std::string_view text);
  // Refuses what the forward pass cannot compute (dataCorrupted) and speed
  // priors that are not finite positive numbers (invalid configuration).
  void validate(const orvane::JSONReader& reader) const;
};

}  // namespace sonarel
