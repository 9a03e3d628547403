/*
 * Implements the field readers on top of the shared decoding helpers. Integers and rope scaling go
 * through decodeInt, decodeOptionalInt and decodeRoPEScaling, so they get the same int-range
 * checks as every other decoder. Floats, booleans and strings are read straight from the reader.
 * The defaulted forms return the fallback only when ifPresent finds nothing, so a present key of
 * the wrong type still throws.
 */
#include "Libraries/OrvaneLLM/Models/Detail/ConfigurationFields.h"

#include <charconv>
#include <cstdlib>

#include "Libraries/OrvaneLLM/Models/DecoderPattern.h"

namespace orvane::detail {

int ConfigurationFields::integer(std::string_view key) const { return decodeInt(reader_, key); }

int ConfigurationFields::integer(std::string_view key, int fallback) const {
  return decodeOptionalInt(reader_, key).value_or(fallback);
}

std::optional<int> ConfigurationFields::optionalInteger(std::string_view key) const {
  return decodeOptionalInt(reader_, key);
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
  return decodeRoPEScaling(reader_, key);
}

// std::to_chars on a float writes the shortest text that reads back to that same float. Parsing
// that text as a double keeps the short decimal, instead of widening the float's exact binary
// value.
platform::json::Value encodeFloat(float value) {
  char text[64];
  // The last byte is held back from to_chars, so the terminator written after the digits always
  // fits inside the 64-byte buffer.
  char* end = std::to_chars(text, text + sizeof(text) - 1, value).ptr;
  *end = '\0';
  return platform::json::Value(std::strtod(text, nullptr));
}

}  // namespace orvane::detail
