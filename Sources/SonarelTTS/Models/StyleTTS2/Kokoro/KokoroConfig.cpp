/*
 * Decodes and checks the Kokoro configuration. decode(reader) fills a KokoroConfig, keeping the
 * struct defaults for absent optional keys; hidden_dim, n_token, vocab, plbert and istftnet are
 * read without a presence check. decode(text) parses JSON5, decodes, then runs validate on the
 * same reader. Each refusal throws dataCorrupted at the coding path of the reader it is given.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroConfig.h"

#include <algorithm>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"

namespace sonarel {

namespace {

// Attaches the reader's coding path, so the error names where in the document the bad value sits.
[[noreturn]] void refuse(const orvane::JSONReader& r, const std::string& message) {
  throw orvane::DecodingError::dataCorrupted(r.codingPath(), message);
}

// Reads every key of an object into a sorted std::map; the caller's functor converts each value.
template <class T, class F>
std::map<std::string, T> decodeMap(const orvane::JSONReader& r, F&& read) {
  std::map<std::string, T> out;
  for (const auto& key : r.keys()) out[key] = read(r[key]);
  return out;
}

}  // namespace

// One boundary id sits at each end of an input. For example, 512 position embeddings give 510, and
// a larger table is still capped at 510.
std::int64_t KokoroConfig::maxInputTokens() const {
  return std::min<std::int64_t>(510, plbert.maxPositionEmbeddings - 2);
}

KokoroConfig KokoroConfig::decode(const orvane::JSONReader& r) {
  KokoroConfig c;
  if (auto v = r.ifPresent("model_type")) c.modelType = v->string();
  if (auto v = r.ifPresent("dim_in")) c.dimIn = v->integer();
  if (auto v = r.ifPresent("dropout")) c.dropout = v->floating();
  // The default of 0 for hidden_dim and n_token would fail validate anyway, so a usable value must
  // come from the file.
  c.hiddenDim = r["hidden_dim"].integer();
  if (auto v = r.ifPresent("max_conv_dim")) c.maxConvDim = v->integer();
  if (auto v = r.ifPresent("max_dur")) c.maxDur = v->integer();
  if (auto v = r.ifPresent("multispeaker")) c.multispeaker = v->boolean();
  if (auto v = r.ifPresent("n_layer")) c.nLayer = v->integer();
  if (auto v = r.ifPresent("n_mels")) c.nMels = v->integer();
  c.nToken = r["n_token"].integer();
  if (auto v = r.ifPresent("style_dim")) c.styleDim = v->integer();
  if (auto v = r.ifPresent("text_encoder_kernel_size")) c.textEncoderKernelSize = v->integer();
  c.vocab = decodeMap<std::int64_t>(r["vocab"], [](const orvane::JSONReader& e) { return e.integer(); });
  c.plbert = PLBertConfig::decode(r["plbert"]);
  c.istftnet = ISTFTNetConfig::decode(r["istftnet"]);
  if (auto v = r.ifPresent("sample_rate")) c.sampleRate = v->integer();
  if (auto v = r.ifPresent("asr_res_dim")) c.asrResDim = v->integer();
  if (auto v = r.ifPresent("voices_path")) c.voicesPath = v->string();
  if (auto v = r.ifPresent("speed_priors"))
    c.speedPriors = decodeMap<float>(*v, [](const orvane::JSONReader& e) { return e.floating(); });
  if (auto v = r.ifPresent("voice_aliases"))
    c.voiceAliases = decodeMap<std::string>(*v, [](const orvane::JSONReader& e) { return e.string(); });
  // When both keys are present, "quantization" wins and "quantization_config" is ignored.
  if (auto v = r.ifPresent("quantization"))
    c.quantization = SpeechQuantization::decode(*v);
  else if (auto q = r.ifPresent("quantization_config"))
    c.quantization = SpeechQuantization::decode(*q);
  return c;
}

KokoroConfig KokoroConfig::decode(std::string_view text) {
  const orvane::JSONReader reader = orvane::JSONReader::parseJSON5(text);
  KokoroConfig c = decode(reader);
  // Validation runs only on this text path; callers of decode(reader) must call validate
  // themselves.
  c.validate(reader);
  return c;
}

void KokoroConfig::validate(const orvane::JSONReader& r) const {
  // The voice row splits into two fixed halves of 128.
  if (styleDim != 128) refuse(r, "\"style_dim\" must be 128, got " + std::to_string(styleDim) + ".");
  if (hiddenDim <= 0) refuse(r, "\"hidden_dim\" must be positive, got " + std::to_string(hiddenDim) + ".");
  if (nToken <= 0) refuse(r, "\"n_token\" must be positive, got " + std::to_string(nToken) + ".");
  if (nLayer < 0) refuse(r, "\"n_layer\" must not be negative.");
  if (maxDur <= 0) refuse(r, "\"max_dur\" must be positive.");
  if (sampleRate <= 0) refuse(r, "\"sample_rate\" must be positive.");
  // The kernel size must be odd and positive, as with the default of 5.
  if (textEncoderKernelSize <= 0 || textEncoderKernelSize % 2 == 0)
    refuse(r, "\"text_encoder_kernel_size\" must be odd and positive, got " + std::to_string(textEncoderKernelSize) +
                  ".");
  // Every vocabulary id must index the token embedding table. For example, n_token 178 allows ids
  // 0 to 177.
  for (const auto& [symbol, id] : vocab)
    if (id < 0 || id >= nToken)
      refuse(r, "Vocabulary id " + std::to_string(id) + " of \"" + symbol + "\" is outside the " +
                    std::to_string(nToken) + " token embeddings.");
  // Hands each nested check its own sub-reader, so any error points inside "plbert" or "istftnet".
  plbert.validate(r["plbert"]);
  istftnet.validate(r["istftnet"]);
}

}  // namespace sonarel
