/*
 * Turns the Kitten config.json text into a KittenTTSConfig and refuses values the model cannot
 * use. The text path parses JSON5, decodes every field through one reader, then validates against
 * that same reader, so each refusal carries the coding path of the key at fault. A missing
 * required key throws inside the reader. A missing optional key keeps the struct default, and some
 * optional keys also keep it when null. Shape problems become dataCorrupted decoding errors, while
 * bad speed priors become an invalid-configuration error.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSConfig.h"

#include <cmath>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"

namespace sonarel {

namespace {

// Never returns: the message is wrapped with the coding path of the reader passed in, so refusals
// aimed at r["plbert"] or r["istftnet"] point inside that object.
[[noreturn]] void refuse(const orvane::JSONReader& r, const std::string& message) {
  throw orvane::DecodingError::dataCorrupted(r.codingPath(), message);
}

// Builds a string-keyed map from a JSON object, converting each value with read; if keys() yields
// a name twice, the later value overwrites the earlier.
template <class T, class F>
std::map<std::string, T> decodeMap(const orvane::JSONReader& r, F&& read) {
  std::map<std::string, T> out;
  for (const auto& key : r.keys()) out[key] = read(r[key]);
  return out;
}

// Shared check for sizes and counts: zero and negatives are refused, e.g. hidden_dim 0 gives
// "\"hidden_dim\" must be positive, got 0.".
void positive(const orvane::JSONReader& r, const char* key, std::int64_t v) {
  if (v <= 0) refuse(r, std::string("\"") + key + "\" must be positive, got " + std::to_string(v) + ".");
}

}  // namespace

KittenTTSConfig KittenTTSConfig::decode(const orvane::JSONReader& r) {
  KittenTTSConfig c;
  c.modelType = r["model_type"].string();
  c.hiddenDim = r["hidden_dim"].integer();
  c.maxConvDim = r["max_conv_dim"].integer();
  c.maxDur = r["max_dur"].integer();
  c.nLayer = r["n_layer"].integer();
  c.nMels = r["n_mels"].integer();
  c.nToken = r["n_token"].integer();
  c.styleDim = r["style_dim"].integer();
  c.textEncoderKernelSize = r["text_encoder_kernel_size"].integer();
  c.asrResDim = r["asr_res_dim"].integer();
  // An absent sample_rate keeps 24000; unlike decoder_out_dim, a null here is not skipped and goes
  // to integer().
  if (auto v = r.ifPresent("sample_rate")) c.sampleRate = v->integer();
  if (auto v = r.ifPresent("decoder_out_dim"); v && !v->isNull()) c.decoderOutDim = v->integer();
  if (auto v = r.ifPresent("voices_path")) c.voicesPath = v->string();
  if (auto v = r.ifPresent("speed_priors"); v && !v->isNull())
    c.speedPriors = decodeMap<float>(*v, [](const orvane::JSONReader& e) { return e.floating(); });
  if (auto v = r.ifPresent("voice_aliases"); v && !v->isNull())
    c.voiceAliases = decodeMap<std::string>(*v, [](const orvane::JSONReader& e) { return e.string(); });
  c.plbert = PLBertConfig::decode(r["plbert"]);
  c.istftnet = ISTFTNetConfig::decode(r["istftnet"]);
  // Both keys are decoded when present; the first one that is not null wins.
  std::optional<orvane::BaseConfiguration::Quantization> q1, q2;
  if (auto v = r.ifPresent("quantization"); v && !v->isNull()) q1 = orvane::BaseConfiguration::Quantization::decode(*v);
  if (auto v = r.ifPresent("quantization_config"); v && !v->isNull())
    q2 = orvane::BaseConfiguration::Quantization::decode(*v);
  // e.g. "quantization": null with a "quantization_config" object leaves q1 empty, so q2 is used;
  // with neither, quantization stays empty and no layer is quantized.
  c.quantization = q1 ? q1 : q2;
  return c;
}

// Validation reuses the parsed reader so its errors name paths in this same text.
KittenTTSConfig KittenTTSConfig::decode(std::string_view text) {
  const orvane::JSONReader reader = orvane::JSONReader::parseJSON5(text);
  KittenTTSConfig c = decode(reader);
  c.validate(reader);
  return c;
}

void KittenTTSConfig::validate(const orvane::JSONReader& r) const {
  // A voice row splits into two fixed halves of 128 (decoder, prosody).
  if (styleDim != 128) refuse(r, "\"style_dim\" must be 128, got " + std::to_string(styleDim) + ".");
  positive(r, "hidden_dim", hiddenDim);
  positive(r, "max_conv_dim", maxConvDim);
  positive(r, "max_dur", maxDur);
  positive(r, "n_token", nToken);
  positive(r, "asr_res_dim", asrResDim);
  positive(r, "sample_rate", sampleRate);
  if (nLayer < 0) refuse(r, "\"n_layer\" must not be negative.");
  if (textEncoderKernelSize <= 0 || textEncoderKernelSize % 2 == 0)
    refuse(r, "\"text_encoder_kernel_size\" must be odd and positive, got " + std::to_string(textEncoderKernelSize) +
                  ".");
  plbert.validate(r["plbert"]);
  istftnet.validate(r["istftnet"]);
  // maxInputTokens() subtracts the two pad ids, so 3 is the smallest table that admits a single
  // phoneme id.
  if (plbert.maxPositionEmbeddings < 3)
    refuse(r["plbert"], "\"max_position_embeddings\" must leave room for a phoneme between the two pad ids.");
  // The generator's first stage reads the decoder's output.
  if (decoderOutputWidth() != istftnet.upsampleInitialChannel)
    refuse(r, "The decoder's output width " + std::to_string(decoderOutputWidth()) +
                  " (\"decoder_out_dim\", else \"max_conv_dim\") must equal \"upsample_initial_channel\" " +
                  std::to_string(istftnet.upsampleInitialChannel) + ".");
  // The vocoder's transforms hop 5 samples; the source runs at the configured hop.
  if (istftnet.genIstftHopSize != 5)
    refuse(r["istftnet"], "\"gen_istft_hop_size\" must be 5, got " + std::to_string(istftnet.genIstftHopSize) + ".");
  // Only priors present in the map are checked: NaN and infinity fail isfinite, and zero or
  // negatives fail the sign test. These are reported without a coding path.
  if (speedPriors)
    for (const auto& [voice, prior] : *speedPriors)
      if (!std::isfinite(prior) || prior <= 0.0f)
        throw orvane::ModelFactoryError::invalidConfiguration("speed prior of voice '" + voice +
                                                              "' must be a finite positive number, got " +
                                                              std::to_string(prior));
}

}  // namespace sonarel
