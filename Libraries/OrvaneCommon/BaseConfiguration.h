#pragma once
// The fields of config.json common to every architecture, read before the
// architecture is chosen: the model type, the quantization of the stored
// weights (a default and per-layer overrides or skips) and the end-of-sequence
// ids, which a multimodal checkpoint may keep under "text_config".

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"

namespace orvane {

enum class QuantizationMode : std::uint8_t { affine, mxfp4, mxfp8, nvfp4 };
std::string_view quantizationModeName(QuantizationMode mode);
std::optional<QuantizationMode> parseQuantizationMode(std::string_view name);

struct BaseConfiguration {
  struct Quantization {
    std::int64_t groupSize = 0;
    std::int64_t bits = 0;
    std::optional<QuantizationMode> storedMode;

    Quantization() = default;
    Quantization(std::int64_t groupSize, std::int64_t bits, std::optional<QuantizationMode> mode = std::nullopt)
        : groupSize(groupSize), bits(bits), storedMode(mode) {}
    // The stored mode, "affine" when none was given.
    QuantizationMode mode() const { return storedMode.value_or(QuantizationMode::affine); }
    std::tuple<std::int64_t, std::int64_t, QuantizationMode> asTuple() const { return {groupSize, bits, mode()}; }

    // Without a stored mode, a quantization differs from one whose mode is "affine".
    friend bool operator==(const Quantization&, const Quantization&) = default;

    static Quantization decode(const JSONReader& reader);
    platform::json::Value encode() const;
  };

  // Quantize a layer with its own settings, or leave it unquantized.
  struct QuantizationOption {
    struct Skip {
      friend bool operator==(const Skip&, const Skip&) = default;
    };
    std::variant<Quantization, Skip> value;
    static QuantizationOption quantize(Quantization q) { return {q}; }
    static QuantizationOption skip() { return {Skip{}}; }
    bool isSkip() const { return std::holds_alternative<Skip>(value); }
    friend bool operator==(const QuantizationOption&, const QuantizationOption&) = default;
  };

  class PerLayerQuantization {
   public:
    PerLayerQuantization() = default;
    PerLayerQuantization(std::optional<Quantization> quantization, std::map<std::string, QuantizationOption> table)
        : quantization_(quantization), table_(std::move(table)) {}

    // The default for layers without an entry.
    const std::optional<Quantization>& quantization() const { return quantization_; }
    void setQuantization(std::optional<Quantization> q) { quantization_ = q; }
    // Layer path (dotted module path) -> override.
    const std::map<std::string, QuantizationOption>& perLayerQuantization() const { return table_; }
    std::map<std::string, QuantizationOption>& perLayerQuantization() { return table_; }

    // An entry for exactly this path: skip gives none, quantize its settings;
    // otherwise the default.
    std::optional<Quantization> quantization(std::string_view layer) const;

   private:
    std::optional<Quantization> quantization_;
    std::map<std::string, QuantizationOption> table_;
  };

  std::string modelType;
  std::optional<IntOrIntArray> eosTokenIds;

  std::optional<Quantization> quantization() const;
  std::optional<PerLayerQuantization> perLayerQuantization() const;
  // The top-level ids, else those of "text_config", else none.
  std::set<std::int64_t> effectiveEOSTokenIds() const;

  static BaseConfiguration decode(const JSONReader& reader);
  // config.json text, JSON5 syntax allowed.
  static BaseConfiguration decode(std::string_view text);
  platform::json::Value encode() const;

 private:
  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;
  };
  std::optional<QuantizationContainer> quantizationContainer_;
  // "text_config" was given; its "eos_token_id" when present.
  bool hasTextConfig_ = false;
  std::optional<IntOrIntArray> textConfigEOSTokenIds_;
};

}  // namespace orvane
