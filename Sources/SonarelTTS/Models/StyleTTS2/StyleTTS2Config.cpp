/*
 * Decodes the "plbert" and "istftnet" JSON sub-records into config structs and checks them for
 * values the models cannot run. The errors carry the reader's coding path. Required keys are read
 * directly with the reader's subscript; optional keys go through intOr and floatOr with a default.
 * decode only reads values, and validate is a separate call made afterwards with a reader, so
 * range errors point at that record. ISTFTNetConfig can also be written back as a JSON object with
 * the same keys.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/StyleTTS2Config.h"

#include <string>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"

namespace sonarel {

namespace {

// A missing key gives the fallback. A present key is converted as is, with no range check;
// validate does the range checks.
std::int64_t intOr(const orvane::JSONReader& r, const char* key, std::int64_t fallback) {
  const auto v = r.ifPresent(key);
  return v ? v->integer() : fallback;
}

float floatOr(const orvane::JSONReader& r, const char* key, float fallback) {
  const auto v = r.ifPresent(key);
  return v ? v->floating() : fallback;
}

// Every refusal becomes dataCorrupted at the reader's own coding path, which names the record
// rather than the offending key; the key goes in the message. [[noreturn]] lets callers use it as
// the body of a bare if.
[[noreturn]] void refuse(const orvane::JSONReader& r, const std::string& message) {
  throw orvane::DecodingError::dataCorrupted(r.codingPath(), message);
}

// Zero counts as invalid: a hidden_size of 0 gives "\"hidden_size\" must be positive, got 0.".
void requirePositive(const orvane::JSONReader& r, const char* key, std::int64_t value) {
  if (value <= 0) refuse(r, std::string("\"") + key + "\" must be positive, got " + std::to_string(value) + ".");
}

}  // namespace

PLBertConfig PLBertConfig::decode(const orvane::JSONReader& r) {
  PLBertConfig c;
  c.numHiddenLayers = r["num_hidden_layers"].integer();
  c.numAttentionHeads = r["num_attention_heads"].integer();
  c.hiddenSize = r["hidden_size"].integer();
  c.intermediateSize = r["intermediate_size"].integer();
  c.maxPositionEmbeddings = r["max_position_embeddings"].integer();
  c.embeddingSize = intOr(r, "embedding_size", 128);
  c.innerGroupNum = intOr(r, "inner_group_num", 1);
  c.numHiddenGroups = intOr(r, "num_hidden_groups", 1);
  // hidden_dropout_prob wins when both keys are present. "dropout" is used only when it is absent,
  // and 0.1 only when neither key exists.
  if (const auto v = r.ifPresent("hidden_dropout_prob"))
    c.hiddenDropoutProb = v->floating();
  else
    c.hiddenDropoutProb = floatOr(r, "dropout", 0.1f);
  c.attentionProbsDropoutProb = floatOr(r, "attention_probs_dropout_prob", 0.1f);
  c.typeVocabSize = intOr(r, "type_vocab_size", 2);
  c.layerNormEps = floatOr(r, "layer_norm_eps", 1e-12f);
  return c;
}

void PLBertConfig::validate(const orvane::JSONReader& r) const {
  // Zero layers is accepted; the group check below then drops its upper bound.
  if (numHiddenLayers < 0) refuse(r, "\"num_hidden_layers\" must not be negative.");
  requirePositive(r, "num_attention_heads", numAttentionHeads);
  requirePositive(r, "hidden_size", hiddenSize);
  requirePositive(r, "intermediate_size", intermediateSize);
  requirePositive(r, "embedding_size", embeddingSize);
  requirePositive(r, "inner_group_num", innerGroupNum);
  requirePositive(r, "type_vocab_size", typeVocabSize);
  if (maxPositionEmbeddings < 3)
    refuse(r, "\"max_position_embeddings\" must leave room for the boundary tokens, got " +
                  std::to_string(maxPositionEmbeddings) + ".");
  // This must run after the num_attention_heads check, which guarantees a nonzero divisor. For
  // example, 768 with 12 heads divides evenly, while 10 heads leave a remainder of 8 and are
  // refused.
  if (hiddenSize % numAttentionHeads != 0)
    refuse(r, std::to_string(numAttentionHeads) + " attention heads do not divide the hidden size " +
                  std::to_string(hiddenSize) + ".");
  // Groups are checked here instead of by requirePositive. With 12 layers, groups 1 to 12 pass and
  // 13 is refused; with 0 layers, any positive group count passes.
  if (numHiddenGroups <= 0 || (numHiddenLayers > 0 && numHiddenGroups > numHiddenLayers))
    refuse(r, "\"num_hidden_groups\" must be between 1 and the layer count, got " + std::to_string(numHiddenGroups) +
                  ".");
}

ISTFTNetConfig ISTFTNetConfig::decode(const orvane::JSONReader& r) {
  ISTFTNetConfig c;
  c.resblockKernelSizes = r["resblock_kernel_sizes"].integers();
  c.upsampleRates = r["upsample_rates"].integers();
  c.upsampleInitialChannel = r["upsample_initial_channel"].integer();
  // Each inner list gets its own reader whose coding path is this key's path plus the element
  // index as a string, so errors point at that entry.
  const orvane::JSONReader dil = r["resblock_dilation_sizes"];
  // A non-array value is reported as a type mismatch before its elements are indexed.
  if (!dil.value().isArray()) dil.typeMismatch("Array");
  for (size_t i = 0; i < dil.value().size(); ++i)
    c.resblockDilationSizes.push_back(
        orvane::JSONReader(dil.value()[i], [&] {
          auto p = dil.codingPath();
          p.push_back(std::to_string(i));
          return p;
        }()).integers());
  c.upsampleKernelSizes = r["upsample_kernel_sizes"].integers();
  c.genIstftNFft = r["gen_istft_n_fft"].integer();
  c.genIstftHopSize = r["gen_istft_hop_size"].integer();
  return c;
}

platform::json::Value ISTFTNetConfig::encode() const {
  using platform::json::Value;
  // Turns an int64 vector into a JSON array in the same order.
  auto ints = [](const std::vector<std::int64_t>& v) {
    std::vector<Value> out;
    for (auto x : v) out.emplace_back(x);
    return Value::array(out);
  };
  std::vector<Value> dil;
  for (const auto& d : resblockDilationSizes) dil.push_back(ints(d));
  // The keys and nesting match what decode reads, so the record can be decoded again from this
  // output.
  return Value::object({{"resblock_kernel_sizes", ints(resblockKernelSizes)},
                        {"upsample_rates", ints(upsampleRates)},
                        {"upsample_initial_channel", Value(upsampleInitialChannel)},
                        {"resblock_dilation_sizes", Value::array(dil)},
                        {"upsample_kernel_sizes", ints(upsampleKernelSizes)},
                        {"gen_istft_n_fft", Value(genIstftNFft)},
                        {"gen_istft_hop_size", Value(genIstftHopSize)}});
}

void ISTFTNetConfig::validate(const orvane::JSONReader& r) const {
  // The positivity checks come first because the modulo below divides by the hop size.
  requirePositive(r, "gen_istft_n_fft", genIstftNFft);
  requirePositive(r, "gen_istft_hop_size", genIstftHopSize);
  requirePositive(r, "upsample_initial_channel", upsampleInitialChannel);
  // For example, 20 with hop 5 passes; 20 with hop 6 leaves a remainder of 2 and is refused; 15 is
  // refused as odd before the hop is tested.
  if (genIstftNFft % 2 != 0) refuse(r, "\"gen_istft_n_fft\" must be even, got " + std::to_string(genIstftNFft) + ".");
  if (genIstftNFft % genIstftHopSize != 0)
    refuse(r, "\"gen_istft_hop_size\" " + std::to_string(genIstftHopSize) + " does not divide \"gen_istft_n_fft\" " +
                  std::to_string(genIstftNFft) + ".");
  if (upsampleRates.empty()) refuse(r, "\"upsample_rates\" must not be empty.");
  for (auto rate : upsampleRates) requirePositive(r, "upsample_rates", rate);
  // Surplus kernel sizes beyond the rate count are accepted; only a shortfall is refused. The
  // dilation lists follow the same rule.
  if (upsampleKernelSizes.size() < upsampleRates.size())
    refuse(r, "\"upsample_kernel_sizes\" has fewer entries than \"upsample_rates\".");
  for (auto k : upsampleKernelSizes) requirePositive(r, "upsample_kernel_sizes", k);
  if (resblockKernelSizes.empty()) refuse(r, "\"resblock_kernel_sizes\" must not be empty.");
  for (auto k : resblockKernelSizes) requirePositive(r, "resblock_kernel_sizes", k);
  if (resblockDilationSizes.size() < resblockKernelSizes.size())
    refuse(r, "\"resblock_dilation_sizes\" has fewer entries than \"resblock_kernel_sizes\".");
  for (const auto& d : resblockDilationSizes) {
    // Each dilation list needs at least three values; longer lists pass as long as every value is
    // positive.
    if (d.size() < 3) refuse(r, "Every entry of \"resblock_dilation_sizes\" needs three dilations.");
    for (auto x : d) requirePositive(r, "resblock_dilation_sizes", x);
  }
  // Channels halve at every stage.
  if (upsampleRates.size() > 62 || (upsampleInitialChannel >> upsampleRates.size()) <= 0)
    refuse(r, "\"upsample_initial_channel\" is too small for " + std::to_string(upsampleRates.size()) +
                  " upsampling stages.");
}

}  // namespace sonarel
