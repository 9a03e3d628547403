#pragma once
// The dynamic configuration value into which every JSON file of a model folder
// is read. A `Config` is a handle on the shared JSON tree (Platform/JSON), so
// copying it, or taking a member or element, never copies payload. Accessors
// convert loosely and answer absent (or the caller's default) instead of
// failing; member lookup tries the name as written, then its snake_case form.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/JSON/Value.h"
#include "Sources/Tokenizers/ConfigBinaryDistinct.h"

namespace platform::jinja {
class Value;
}

namespace tokenizers {

class Config {
 public:
  // The kinds, in their defined order.
  enum class Kind : std::uint8_t { string, integer, boolean, floating, dictionary, array, token, null };
  using Token = std::pair<std::uint64_t, BinaryDistinctString>;
  class Dictionary;
  class Array;

  Config() = default;  // null
  Config(std::nullptr_t) {}
  Config(const BinaryDistinctString& text) : json_(text.view()) {}
  Config(std::string_view text) : json_(text) {}
  Config(const char* text) : json_(std::string_view(text)) {}
  Config(const std::string& text) : json_(std::string_view(text)) {}
  Config(std::int64_t v) : json_(v) {}
  Config(int v) : json_(static_cast<std::int64_t>(v)) {}
  Config(bool v) : json_(v) {}
  Config(float v) : json_(static_cast<double>(v)) {}
  Config(double v);  // stored as the nearest 32-bit float
  Config(const Token& token);
  explicit Config(const std::vector<Config>& elements);
  // A key that occurs twice keeps its last value.
  explicit Config(const std::vector<std::pair<BinaryDistinctString, Config>>& entries);
  explicit Config(const std::unordered_map<BinaryDistinctString, Config>& entries);
  static Config makeArray(std::initializer_list<Config> elements);
  static Config makeDictionary(std::initializer_list<std::pair<BinaryDistinctString, Config>> entries);
  // Wraps a parsed JSON value: numbers with a fraction or exponent are floating.
  explicit Config(platform::json::Value json) : json_(std::move(json)) {}

  Kind kind() const;
  bool isNull() const { return json_.isNull(); }

  std::optional<std::string> string() const;
  std::string string(std::string_view orDefault) const;
  // The text without copying; valid while this value lives.
  std::optional<std::string_view> stringView() const;
  std::optional<BinaryDistinctString> binaryDistinctString() const;
  BinaryDistinctString binaryDistinctString(const BinaryDistinctString& orDefault) const;

  // Only the integer kind.
  std::optional<std::int64_t> integer() const;
  std::int64_t integer(std::int64_t orDefault) const;
  // Floating as is (32-bit); an integer converted to the nearest float.
  std::optional<float> floating() const;
  float floating(float orDefault) const;
  // boolean; integer == 1; text "true"/"t"/"1" or "false"/"f"/"0" (any case).
  std::optional<bool> boolean() const;
  bool boolean(bool orDefault) const;

  std::optional<Dictionary> dictionary() const;
  std::optional<Array> array() const;
  // The integer-valued entries of a dictionary (others dropped).
  std::optional<std::unordered_map<BinaryDistinctString, std::int64_t>> integerDictionary() const;
  // The texts of an array's string elements in order (other elements skipped).
  std::optional<std::vector<std::string>> strings() const;
  std::vector<std::string> strings(const std::vector<std::string>& orDefault) const;
  std::optional<std::vector<BinaryDistinctString>> binaryDistinctStrings() const;
  // A token; or an array of exactly [text, integer].
  std::optional<Token> token() const;
  Token token(const Token& orDefault) const;

  // Dictionary entry under `key`, else under its snake_case form, else null.
  Config operator[](std::string_view key) const;
  Config operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  Config operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
  Config operator[](const BinaryDistinctString& key) const { return (*this)[key.view()]; }
  // Array element; null for a negative or too large index.
  Config operator[](std::int64_t index) const;
  Config operator[](int index) const { return (*this)[static_cast<std::int64_t>(index)]; }
  Config operator[](std::size_t index) const {
    return index > static_cast<std::size_t>(INT64_MAX) ? Config() : (*this)[static_cast<std::int64_t>(index)];
  }
  // Member lookup: absent when this is not a dictionary; a missing member of a
  // dictionary is present and null.
  std::optional<Config> member(std::string_view name) const;

  // Loose equality across kinds (integer 1 == true == 1.0, "t" == true).
  friend bool operator==(const Config& a, const Config& b);
  std::size_t hash() const;
  std::string description() const;

  // As a JSON value (a token as [id, text]).
  const platform::json::Value& json() const { return json_; }
  // Decoding from a JSON value: a two-element [unsigned id, text] list is a token.
  static Config decode(const platform::json::Value& json);

  // As a chat-template value: a floating value through `widenFloating`, a
  // token as a one-entry dictionary {"<id>": text}, null as none.
  platform::jinja::Value jinjaValue() const;

  // The 64-bit number a 32-bit float stands for in templates: its shortest
  // decimal text read as a double (0.1f gives 0.1).
  static double widenFloating(float value);

 private:
  platform::json::Value json_;
};

// Entries of a dictionary, in document order.
class Config::Dictionary {
 public:
  explicit Dictionary(platform::json::Value object) : object_(std::move(object)) {}
  std::size_t size() const { return object_.size(); }
  bool empty() const { return object_.empty(); }
  std::string_view keyAt(std::size_t i) const { return object_.keyAt(i); }
  Config valueAt(std::size_t i) const { return Config(object_.valueAt(i)); }
  // Exact key only (no snake_case fallback).
  std::optional<Config> find(std::string_view key) const;
  bool contains(std::string_view key) const { return object_.contains(key); }

  class Iterator {
   public:
    Iterator(const Dictionary* d, std::size_t i) : d_(d), i_(i) {}
    std::pair<std::string_view, Config> operator*() const { return {d_->keyAt(i_), d_->valueAt(i_)}; }
    Iterator& operator++() { return ++i_, *this; }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Dictionary* d_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }
  const platform::json::Value& json() const { return object_; }

 private:
  platform::json::Value object_;
};

class Config::Array {
 public:
  explicit Array(platform::json::Value array) : array_(std::move(array)) {}
  std::size_t size() const { return array_.size(); }
  bool empty() const { return array_.empty(); }
  Config operator[](std::size_t i) const { return Config(array_.at(i)); }

  class Iterator {
   public:
    Iterator(const Array* a, std::size_t i) : a_(a), i_(i) {}
    Config operator*() const { return (*a_)[i_]; }
    Iterator& operator++() { return ++i_, *this; }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Array* a_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }
  const platform::json::Value& json() const { return array_; }

 private:
  platform::json::Value array_;
};

// "modelType" -> "model_type": an upper-case letter (Lu, Lt) is lower-cased and
// gets "_" before it when the previous character was not upper-case.
std::string uncamelCase(std::string_view key);

// The nearest 32-bit float; beyond the float range an infinity.
float toFloat32(double value);

// Present for diagnostics of the type-conversion helpers; nothing here raises it.
struct ConfigError {
  enum class Case { typeMismatch, typeConversionFailed };
  Case kind;
  Config expected;
  Config actual;
  std::string targetType;
};

}  // namespace tokenizers

template <>
struct std::hash<tokenizers::Config> {
  std::size_t operator()(const tokenizers::Config& c) const noexcept { return c.hash(); }
};
