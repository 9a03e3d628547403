/*
 * Reads and writes the base model settings: the model type, an optional quantization object, and
 * end-of-sequence ids given at the top level or under text_config. The quantization object mixes
 * default settings with per-layer entries. decode splits them into a default Quantization and a
 * table keyed by layer path, and encode writes them back flat into one object.
 * PerLayerQuantization falls back to the default for any layer that is not in the table.
 */
#include "Libraries/OrvaneCommon/BaseConfiguration.h"

#include <array>

namespace orvane {

using platform::json::Value;

namespace {
// Each name's position is its enum value, since both conversions below cast between the index and
// QuantizationMode, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kModeNames = {"affine", "mxfp4", "mxfp8", "nvfp4"};
// Keys of the quantization object that are settings, not layer paths.
constexpr std::array<std::string_view, 6> kSettingKeys = {"group_size", "bits", "mode", "quant_method",
                                                          "linear_class", "quantization_mode"};
}  // namespace

std::string_view quantizationModeName(QuantizationMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

std::optional<QuantizationMode> parseQuantizationMode(std::string_view name) {
  for (std::size_t k = 0; k < kModeNames.size(); ++k) {
    if (kModeNames[k] == name) return static_cast<QuantizationMode>(k);
  }
  return std::nullopt;
}

BaseConfiguration::Quantization BaseConfiguration::Quantization::decode(const JSONReader& reader) {
  Quantization q;
  q.groupSize = reader["group_size"].integer();
  q.bits = reader["bits"].integer();
  // mode is optional, but when present it must be one of the four names; any other string throws
  // with the key's coding path.
  if (auto mode = reader.ifPresent("mode")) {
    const std::string text = mode->string();
    q.storedMode = parseQuantizationMode(text);
    if (!q.storedMode) {
      throw DecodingError::dataCorrupted(mode->codingPath(),
                                         "Cannot initialize QuantizationMode from invalid String value " + text);
    }
  }
  return q;
}

Value BaseConfiguration::Quantization::encode() const {
  std::vector<std::pair<std::string, Value>> members{{"group_size", Value(groupSize)}, {"bits", Value(bits)}};
  // Without a stored mode, no mode key is written, so an object decoded without one encodes the
  // same way.
  if (storedMode) members.emplace_back("mode", Value(quantizationModeName(*storedMode)));
  return Value::object(members);
}

// Example: with a default of 64/4, "model.embed": false and "lm_head" at 32/8, model.embed gives
// nullopt, lm_head gives 32/8, and any other layer gives 64/4.
std::optional<BaseConfiguration::Quantization> BaseConfiguration::PerLayerQuantization::quantization(
    std::string_view layer) const {
  auto it = table_.find(std::string(layer));
  if (it != table_.end()) {
    if (it->second.isSkip()) return std::nullopt;
    return std::get<Quantization>(it->second.value);
  }
  return quantization_;
}

std::optional<BaseConfiguration::Quantization> BaseConfiguration::quantization() const {
  if (!quantizationContainer_) return std::nullopt;
  return quantizationContainer_->quantization;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization() const {
  if (!quantizationContainer_) return std::nullopt;
  return quantizationContainer_->perLayerQuantization;
}

std::set<std::int64_t> BaseConfiguration::effectiveEOSTokenIds() const {
  // The top-level ids win over those in text_config; with neither, the set is empty. Repeated ids
  // collapse into one entry of the set.
  if (eosTokenIds) return {eosTokenIds->values.begin(), eosTokenIds->values.end()};
  if (textConfigEOSTokenIds_) return {textConfigEOSTokenIds_->values.begin(), textConfigEOSTokenIds_->values.end()};
  return {};
}

BaseConfiguration BaseConfiguration::decode(const JSONReader& reader) {
  BaseConfiguration c;
  c.modelType = reader["model_type"].string();
  if (auto q = reader.ifPresent("quantization")) {
    QuantizationContainer container;
    container.quantization = Quantization::decode(*q);
    std::map<std::string, QuantizationOption> table;
    for (const std::string& key : q->keys()) {
      bool setting = false;
      // Setting keys belong to the default, so only the remaining keys are taken as layer paths.
      // quant_method, linear_class and quantization_mode are skipped here and read nowhere else in
      // this code.
      for (std::string_view s : kSettingKeys) setting = setting || s == key;
      if (setting) continue;
      const JSONReader entry = (*q)[key];
      if (entry.value().isBool()) {
        // false: leave the layer unquantized; true: the layer follows the default.
        if (!entry.value().boolValue()) table.emplace(key, QuantizationOption::skip());
        continue;
      }
      // Any non-boolean entry is decoded as a full Quantization with its own group_size and bits.
      table.emplace(key, QuantizationOption::quantize(Quantization::decode(entry)));
    }
    container.perLayerQuantization = PerLayerQuantization(container.quantization, std::move(table));
    c.quantizationContainer_ = std::move(container);
  }
  if (auto text = reader.ifPresent("text_config")) {
    text->keys();  // a text_config that is not an object fails here
    c.hasTextConfig_ = true;
    if (auto eos = text->ifPresent("eos_token_id")) c.textConfigEOSTokenIds_ = IntOrIntArray::decode(*eos);
  }
  if (auto eos = reader.ifPresent("eos_token_id")) c.eosTokenIds = IntOrIntArray::decode(*eos);
  return c;
}

BaseConfiguration BaseConfiguration::decode(std::string_view text) { return decode(JSONReader::parseJSON5(text)); }

Value BaseConfiguration::encode() const {
  std::vector<std::pair<std::string, Value>> members{{"model_type", Value(modelType)}};
  if (quantizationContainer_) {
    const Quantization& q = quantizationContainer_->quantization;
    std::vector<std::pair<std::string, Value>> flat{{"group_size", Value(q.groupSize)}, {"bits", Value(q.bits)}};
    if (q.storedMode) flat.emplace_back("mode", Value(quantizationModeName(*q.storedMode)));
    // Per-layer entries are written beside the settings. Entries that were true were never stored,
    // so they do not reappear.
    for (const auto& [path, option] : quantizationContainer_->perLayerQuantization.perLayerQuantization()) {
      flat.emplace_back(path, option.isSkip() ? Value(false) : std::get<Quantization>(option.value).encode());
    }
    members.emplace_back("quantization", Value::object(flat));
  }
  // Written whenever text_config was present, even as an empty object, so its presence survives a
  // round trip.
  if (hasTextConfig_) {
    std::vector<std::pair<std::string, Value>> text;
    if (textConfigEOSTokenIds_) text.emplace_back("eos_token_id", textConfigEOSTokenIds_->encode());
    members.emplace_back("text_config", Value::object(text));
  }
  if (eosTokenIds) members.emplace_back("eos_token_id", eosTokenIds->encode());
  return Value::object(members);
}

}  // namespace orvane
