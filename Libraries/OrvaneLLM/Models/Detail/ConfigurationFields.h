#pragma once
// Reading a family's config.json record: required and defaulted fields by
// their snake-case key, integers held to the range module shapes use, and the
// refusal of sizes a module tree cannot be built from (the factory's
// invalid-configuration error naming the key).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"

namespace orvane::detail {

class ConfigurationFields {
 public:
  explicit ConfigurationFields(const JSONReader& reader) : reader_(reader) {}

  // Required fields throw DecodingError when missing or mistyped; defaulted
  // ones are read only when present (a present key of the wrong type throws).
  int integer(std::string_view key) const;
  int integer(std::string_view key, int fallback) const;
  std::optional<int> optionalInteger(std::string_view key) const;
  float floating(std::string_view key) const;
  float floating(std::string_view key, float fallback) const;
  bool boolean(std::string_view key, bool fallback) const;
  std::string string(std::string_view key) const;
  std::string string(std::string_view key, std::string fallback) const;
  std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;
  std::optional<RoPEScalingConfig> optionalScaling(std::string_view key) const;

  bool contains(std::string_view key) const { return reader_.hasValue(key); }

 private:
  const JSONReader& reader_;
};

// A float32 field as the JSON number of its shortest decimal form (1e-05,
// not the widened 9.99999974e-06).
platform::json::Value encodeFloat(float value);

// Throws ModelFactoryError::invalidConfiguration(text).
[[noreturn]] void refuseConfiguration(const std::string& text);
// "<key> must be at least <minimum>."
void requireAtLeast(std::string_view key, std::int64_t value, std::int64_t minimum);
// a * b as a module size; refused (naming the key) when it leaves the int range.
int checkedProduct(std::string_view key, std::int64_t a, std::int64_t b);
// An explicit head width, else hidden / heads; refuses heads below 1 and a
// width below 1 whichever way it is found.
int resolveHeadWidth(int hiddenSize, int attentionHeads, std::optional<int> headDimensions,
                     std::string_view headsKey = "num_attention_heads", std::string_view widthKey = "head_dim");
// Key/value heads at least 1 and dividing the query heads.
void requireHeadGrouping(int attentionHeads, int kvHeads, std::string_view kvKey = "num_key_value_heads");
// The rotary kernels pair features: an even count of at least 2.
void requireRotaryWidth(std::string_view key, std::int64_t dims);

}  // namespace orvane::detail
