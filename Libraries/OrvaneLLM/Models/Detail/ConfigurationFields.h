#pragma once
// Reading a family's config.json record by snake-case key: required fields
// throw DecodingError when missing or mistyped, defaulted ones are read only
// when present (a present key of the wrong type still throws); integers must
// fit an int. Float fields encode back in their shortest decimal form.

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

  // Present and not null.
  bool contains(std::string_view key) const { return reader_.hasValue(key); }

 private:
  const JSONReader& reader_;
};

// 1e-05, not the widened 9.99999974e-06.
platform::json::Value encodeFloat(float value);

}  // namespace orvane::detail
