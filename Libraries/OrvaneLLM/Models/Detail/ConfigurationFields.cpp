#include "Libraries/OrvaneLLM/Models/Detail/ConfigurationFields.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "Libraries/OrvaneCommon/ModelFactoryError.h"

namespace orvane::detail {

namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

int narrow(const JSONReader& member, std::string_view key) {
  const std::int64_t value = member.integer();
  if (value < std::numeric_limits<int>::min() || value > kIntMax)
    refuseConfiguration(std::string(key) + " is out of range.");
  return static_cast<int>(value);
}

}  // namespace

int ConfigurationFields::integer(std::string_view key) const { return narrow(reader_[key], key); }

int ConfigurationFields::integer(std::string_view key, int fallback) const {
  return optionalInteger(key).value_or(fallback);
}

std::optional<int> ConfigurationFields::optionalInteger(std::string_view key) const {
  if (auto member = reader_.ifPresent(key)) return narrow(*member, key);
  return std::nullopt;
}

float ConfigurationFields::floating(std::string_view key) const { return reader_[key].floating(); }

float ConfigurationFields::floating(std::string_view key, float fallback) const {
  if (auto member = reader_.ifPresent(key)) return member->floating();
  return fallback;
}

bool ConfigurationFields::boolean(std::string_view key, bool fallback) const {
  if (auto member = reader_.ifPresent(key)) return member->boolean();
  return fallback;
}

std::string ConfigurationFields::string(std::string_view key) const { return reader_[key].string(); }

std::string ConfigurationFields::string(std::string_view key, std::string fallback) const {
  if (auto member = reader_.ifPresent(key)) return member->string();
  return fallback;
}

std::optional<std::vector<std::string>> ConfigurationFields::optionalStrings(std::string_view key) const {
  if (auto member = reader_.ifPresent(key)) return member->strings();
  return std::nullopt;
}

std::optional<RoPEScalingConfig> ConfigurationFields::optionalScaling(std::string_view key) const {
  auto member = reader_.ifPresent(key);
  if (!member) return std::nullopt;
  RoPEScalingConfig scaling;
  for (const auto& name : member->keys()) scaling.emplace(name, StringOrNumber::decode((*member)[name]));
  return scaling;
}

platform::json::Value encodeFloat(float value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof(text) - 1, value).ptr;
  *end = '\0';
  return platform::json::Value(std::strtod(text, nullptr));
}

void refuseConfiguration(const std::string& text) { throw ModelFactoryError::invalidConfiguration(text); }

void requireAtLeast(std::string_view key, std::int64_t value, std::int64_t minimum) {
  if (value < minimum) refuseConfiguration(std::string(key) + " must be at least " + std::to_string(minimum) + ".");
}

int checkedProduct(std::string_view key, std::int64_t a, std::int64_t b) {
  // Both factors are int-sized, so the 64-bit product cannot overflow.
  const std::int64_t product = a * b;
  if (product < 0 || product > kIntMax) refuseConfiguration(std::string(key) + " gives a size out of range.");
  return static_cast<int>(product);
}

int resolveHeadWidth(int hiddenSize, int attentionHeads, std::optional<int> headDimensions, std::string_view headsKey,
                     std::string_view widthKey) {
  requireAtLeast(headsKey, attentionHeads, 1);
  if (headDimensions) {
    requireAtLeast(widthKey, *headDimensions, 1);
    return *headDimensions;
  }
  const int width = hiddenSize / attentionHeads;
  if (width < 1)
    refuseConfiguration("hidden_size / " + std::string(headsKey) + " gives no head width.");
  return width;
}

void requireHeadGrouping(int attentionHeads, int kvHeads, std::string_view kvKey) {
  requireAtLeast(kvKey, kvHeads, 1);
  if (attentionHeads % kvHeads != 0)
    refuseConfiguration("num_attention_heads must be a multiple of " + std::string(kvKey) + ".");
}

void requireRotaryWidth(std::string_view key, std::int64_t dims) {
  if (dims < 2 || dims % 2 != 0)
    refuseConfiguration(std::string(key) + " gives " + std::to_string(dims) +
                        " rotated features per head; rotary embedding needs an even count of at least 2.");
}

}  // namespace orvane::detail
