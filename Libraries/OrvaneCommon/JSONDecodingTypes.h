#pragma once
// Decoding configuration files into records: a decoding error that carries
// the key path from the document root, a small reader that tracks that path,
// and the two loose value types that absorb fields written in several forms
// (`IntOrIntArray`, `StringOrNumber`). Numbers follow the JSON text: a literal
// with a fraction or exponent is a float, so 4096.0 does not read as an integer.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/JSON/Value.h"

namespace orvane {

class DecodingError : public std::exception {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  static DecodingError typeMismatch(std::vector<std::string> path, std::string description);
  static DecodingError valueNotFound(std::vector<std::string> path, std::string description);
  // `path` is the context's path; the missing key is kept apart.
  static DecodingError keyNotFound(std::string key, std::vector<std::string> path);
  static DecodingError dataCorrupted(std::vector<std::string> path, std::string description);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& codingPath() const { return path_; }
  const std::string& key() const { return key_; }
  const std::string& debugDescription() const { return description_; }
  // The path joined with "." (for keyNotFound, the missing key appended).
  std::string pathText() const;
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  DecodingError(Kind k, std::vector<std::string> path, std::string key, std::string description)
      : kind_(k), path_(std::move(path)), key_(std::move(key)), description_(std::move(description)) {}
  Kind kind_;
  std::vector<std::string> path_;
  std::string key_;
  std::string description_;
};

// One JSON value with its coding path; typed reads throw DecodingError.
class JSONReader {
 public:
  explicit JSONReader(platform::json::Value value, std::vector<std::string> path = {})
      : value_(std::move(value)), path_(std::move(path)) {}
  // Reads a file's text with JSON5 syntax allowed; text that does not parse is
  // a dataCorrupted error with an empty path.
  static JSONReader parseJSON5(std::string_view text);

  const platform::json::Value& value() const { return value_; }
  const std::vector<std::string>& codingPath() const { return path_; }

  // Single values.
  bool isNull() const { return value_.isNull(); }
  std::int64_t integer() const;
  float floating() const;  // integers and floats
  bool boolean() const;
  std::string string() const;
  std::vector<std::int64_t> integers() const;
  std::vector<float> floats() const;
  std::vector<std::string> strings() const;

  // Keyed access on an object (a non-object is a type mismatch).
  bool contains(std::string_view key) const;
  // Present and not null.
  bool hasValue(std::string_view key) const;
  // The member; keyNotFound when missing.
  JSONReader operator[](std::string_view key) const;
  // The member when present and not null.
  std::optional<JSONReader> ifPresent(std::string_view key) const;
  // Member keys in document order.
  std::vector<std::string> keys() const;

  [[noreturn]] void typeMismatch(std::string_view expected) const;

 private:
  void requireObject() const;
  void requireNotNull(std::string_view expected) const;
  platform::json::Value value_;
  std::vector<std::string> path_;
};

// One integer or a list of integers.
struct IntOrIntArray {
  std::vector<std::int64_t> values;

  IntOrIntArray() = default;
  explicit IntOrIntArray(std::int64_t v) : values{v} {}
  explicit IntOrIntArray(std::vector<std::int64_t> v) : values(std::move(v)) {}

  // With one value, that value for every index; otherwise values[index].
  std::int64_t operator[](std::size_t index) const { return values.size() == 1 ? values[0] : values[index]; }

  // A list of integers or one integer; otherwise a type mismatch "Expected Int or [Int]".
  static IntOrIntArray decode(const JSONReader& reader);
  // One value as a bare number, otherwise a list.
  platform::json::Value encode() const;

  friend bool operator==(const IntOrIntArray&, const IntOrIntArray&) = default;
};

// A free-form value: text, integer, float, integer list, float list or boolean.
struct StringOrNumber {
  using Ints = std::vector<std::int64_t>;
  using Floats = std::vector<float>;
  std::variant<std::string, std::int64_t, float, Ints, Floats, bool> value;

  std::optional<std::int64_t> asInt() const;
  std::optional<Ints> asInts() const;
  std::optional<float> asFloat() const;
  std::optional<Floats> asFloats() const;

  // Tries integer, float, integer list, float list, boolean, text in that order.
  static StringOrNumber decode(const JSONReader& reader);
  platform::json::Value encode() const;

  friend bool operator==(const StringOrNumber&, const StringOrNumber&) = default;
};

}  // namespace orvane
