#pragma once
// The Kokoro model directory's config.json.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/StyleTTS2Config.h"

namespace sonarel {

// Quantization record of a speech checkpoint (group size, bits, mode).
using SpeechQuantization = orvane::BaseConfiguration::Quantization;

struct KokoroConfig {
  std::string modelType = "kokoro";
  std::int64_t dimIn = 64;
  float dropout = 0.2f;
  std::int64_t hiddenDim = 0;
  std::int64_t maxConvDim = 512;
  std::int64_t maxDur = 50;
  bool multispeaker = false;
  std::int64_t nLayer = 3;
  std::int64_t nMels = 80;
  std::int64_t nToken = 0;
  std::int64_t styleDim = 128;
  std::int64_t textEncoderKernelSize = 5;
  std::map<std::string, std::int64_t> vocab;
  PLBertConfig plbert;
  ISTFTNetConfig istftnet;
  std::int64_t sampleRate = 24000;
  std::int64_t asrResDim = 64;
  std::optional<std::string> voicesPath;
  std::optional<std::map<std::string, float>> speedPriors;
  std::optional<std::map<std::string, std::string>> voiceAliases;
  std::optional<SpeechQuantization> quantization;

  // Phoneme tokens one input may hold: the position table less the two boundary ids.
  std::int64_t maxInputTokens() const;

  static KokoroConfig decode(const orvane::JSONReader& reader);
  // config.json text; decoding errors pass unchanged, and a configuration the
  // forward pass cannot compute is refused with a dataCorrupted error.
  static KokoroConfig decode(std::string_view text);
  void validate(const orvane::JSONReader& reader) const;
};

}  // namespace sonarel
