/*
 * A decoding layer over platform JSON values. JSONReader pairs a value with its coding path of key
 * names and "Index k" entries. Each typed accessor checks for null first (valueNotFound), then the
 * type (typeMismatch), and every error carries that path. IntOrIntArray and StringOrNumber decode
 * by trying readers in a fixed order, swallowing DecodingError between attempts; their encode
 * methods write the values back.
 */
#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"

#include <cmath>

#include "Platform/JSON/Parser.h"

namespace orvane {

using platform::json::Type;
using platform::json::Value;

namespace {
// ["model", "Index 0"] becomes "model.Index 0".
std::string join(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k > 0) out.push_back('.');
    out += path[k];
  }
  return out;
}

std::string typeWord(Type t) {
  switch (t) {
    case Type::null: return "null";
    case Type::boolean: return "a boolean";
    case Type::integer: return "an integer";
    case Type::floating: return "a floating-point number";
    case Type::string: return "a string";
    case Type::array: return "an array";
    case Type::object: return "an object";
  }
  // Reached only for an enumerator the switch does not list.
  return "a value";
}

std::vector<std::string> child(const std::vector<std::string>& path, std::string key) {
  std::vector<std::string> out = path;
  out.push_back(std::move(key));
  return out;
}
}  // namespace

DecodingError DecodingError::typeMismatch(std::vector<std::string> path, std::string description) {
  return DecodingError(Kind::typeMismatch, std::move(path), {}, std::move(description));
}
DecodingError DecodingError::valueNotFound(std::vector<std::string> path, std::string description) {
  return DecodingError(Kind::valueNotFound, std::move(path), {}, std::move(description));
}
// The missing key is kept apart from the parent path; pathText appends it, so a missing "eos"
// under ["model"] reads "model.eos".
DecodingError DecodingError::keyNotFound(std::string key, std::vector<std::string> path) {
  std::string description = "No value associated with key \"" + key + "\".";
  return DecodingError(Kind::keyNotFound, std::move(path), std::move(key), std::move(description));
}
DecodingError DecodingError::dataCorrupted(std::vector<std::string> path, std::string description) {
  return DecodingError(Kind::dataCorrupted, std::move(path), {}, std::move(description));
}

std::string DecodingError::pathText() const {
  if (kind_ == Kind::keyNotFound) return join(child(path_, key_));
  return join(path_);
}

JSONReader JSONReader::parseJSON5(std::string_view text) {
  try {
    return JSONReader(platform::json::parseJSON5(text));
  } catch (const platform::json::ParseError& e) {
    // Parse errors become dataCorrupted with an empty path, so callers catch only DecodingError.
    throw DecodingError::dataCorrupted({}, std::string("The given data was not valid JSON: ") + e.what());
  }
}

void JSONReader::typeMismatch(std::string_view expected) const {
  // For example: "Expected to decode Int but found a string instead."
  throw DecodingError::typeMismatch(path_, "Expected to decode " + std::string(expected) + " but found " +
                                               typeWord(value_.type()) + " instead.");
}

void JSONReader::requireNotNull(std::string_view expected) const {
  if (value_.isNull()) {
    throw DecodingError::valueNotFound(path_, "Expected " + std::string(expected) + " value but found null instead.");
  }
}

// A null value gives valueNotFound, "Expected a keyed container value but found null instead.",
// before any type check.
void JSONReader::requireObject() const {
  requireNotNull("a keyed container");
  if (!value_.isObject()) typeMismatch("a dictionary");
}

std::int64_t JSONReader::integer() const {
  requireNotNull("Int");
  if (!value_.isInteger()) typeMismatch("Int");
  return value_.integerValue();
}

float JSONReader::floating() const {
  requireNotNull("Float");
  // Integers are accepted and rounded to float, e.g. 16777217 becomes 16777216.
  if (value_.isInteger()) return static_cast<float>(value_.integerValue());
  if (!value_.isFloating()) typeMismatch("Float");
  const double d = value_.floatingValue();
  // A finite magnitude above the largest float, such as 1e39, is a type mismatch instead of
  // becoming infinity. NaN and infinities pass through.
  if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38) typeMismatch("Float");
  return static_cast<float>(d);
}

bool JSONReader::boolean() const {
  requireNotNull("Bool");
  if (!value_.isBool()) typeMismatch("Bool");
  return value_.boolValue();
}

std::string JSONReader::string() const {
  requireNotNull("String");
  if (!value_.isString()) typeMismatch("String");
  return std::string(value_.stringValue());
}

std::vector<std::int64_t> JSONReader::integers() const {
  requireNotNull("an unkeyed container");
  if (!value_.isArray()) typeMismatch("an array");
  std::vector<std::int64_t> out;
  out.reserve(value_.size());
  for (std::size_t k = 0; k < value_.size(); ++k) {
    // Each element's reader extends the path, so a bad second element is reported at "...Index 1".
    out.push_back(JSONReader(value_.at(k), child(path_, "Index " + std::to_string(k))).integer());
  }
  return out;
}

std::vector<float> JSONReader::floats() const {
  requireNotNull("an unkeyed container");
  if (!value_.isArray()) typeMismatch("an array");
  std::vector<float> out;
  out.reserve(value_.size());
  for (std::size_t k = 0; k < value_.size(); ++k) {
    out.push_back(JSONReader(value_.at(k), child(path_, "Index " + std::to_string(k))).floating());
  }
  return out;
}

std::vector<std::string> JSONReader::strings() const {
  requireNotNull("an unkeyed container");
  if (!value_.isArray()) typeMismatch("an array");
  std::vector<std::string> out;
  out.reserve(value_.size());
  for (std::size_t k = 0; k < value_.size(); ++k) {
    out.push_back(JSONReader(value_.at(k), child(path_, "Index " + std::to_string(k))).string());
  }
  return out;
}

// contains is true for a key whose value is null, while hasValue is false for it. Both first
// require an object.
bool JSONReader::contains(std::string_view key) const {
  requireObject();
  return value_.contains(key);
}

bool JSONReader::hasValue(std::string_view key) const {
  requireObject();
  auto v = value_.find(key);
  return v.has_value() && !v->isNull();
}

JSONReader JSONReader::operator[](std::string_view key) const {
  requireObject();
  auto v = value_.find(key);
  // A present null is returned here as a reader, and its accessors then throw valueNotFound.
  // ifPresent instead returns none for both a missing key and a null.
  if (!v) throw DecodingError::keyNotFound(std::string(key), path_);
  return JSONReader(std::move(*v), child(path_, std::string(key)));
}

std::optional<JSONReader> JSONReader::ifPresent(std::string_view key) const {
  requireObject();
  auto v = value_.find(key);
  if (!v || v->isNull()) return std::nullopt;
  return JSONReader(std::move(*v), child(path_, std::string(key)));
}

std::vector<std::string> JSONReader::keys() const {
  requireObject();
  std::vector<std::string> out;
  out.reserve(value_.size());
  for (std::size_t k = 0; k < value_.size(); ++k) out.emplace_back(value_.keyAt(k));
  return out;
}

// Tries an array first, then a single integer. Inner errors are discarded, so [1, "x"] and null
// both end in the generic "Expected Int or [Int]" at this reader's path.
IntOrIntArray IntOrIntArray::decode(const JSONReader& reader) {
  try {
    return IntOrIntArray(reader.integers());
  } catch (const DecodingError&) {
  }
  try {
    return IntOrIntArray(reader.integer());
  } catch (const DecodingError&) {
  }
  throw DecodingError::typeMismatch(reader.codingPath(), "Expected Int or [Int]");
}

Value IntOrIntArray::encode() const {
  // A one-element list is written as a plain integer, so [5] and 5 both encode as 5. An empty list
  // encodes as [].
  if (values.size() == 1) return Value(values[0]);
  std::vector<Value> list;
  list.reserve(values.size());
  for (std::int64_t v : values) list.emplace_back(v);
  return Value::array(list);
}

std::optional<std::int64_t> StringOrNumber::asInt() const {
  if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
  // A one-element integer list yields its element, and a bool yields 1 or 0. Floats, float lists
  // and text give none, so a float is never truncated.
  if (auto* l = std::get_if<Ints>(&value)) return l->size() == 1 ? std::optional<std::int64_t>((*l)[0]) : std::nullopt;
  if (auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<StringOrNumber::Ints> StringOrNumber::asInts() const {
  // Only integer forms convert; bools and floats give none here.
  if (auto* i = std::get_if<std::int64_t>(&value)) return Ints{*i};
  if (auto* l = std::get_if<Ints>(&value)) return *l;
  return std::nullopt;
}

std::optional<float> StringOrNumber::asFloat() const {
  if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<float>(*i);
  if (auto* f = std::get_if<float>(&value)) return *f;
  if (auto* l = std::get_if<Ints>(&value)) {
    return l->size() == 1 ? std::optional<float>(static_cast<float>((*l)[0])) : std::nullopt;
  }
  // Like asInt, but floats and one-element float lists convert too.
  if (auto* l = std::get_if<Floats>(&value)) return l->size() == 1 ? std::optional<float>((*l)[0]) : std::nullopt;
  if (auto* b = std::get_if<bool>(&value)) return *b ? 1.0f : 0.0f;
  return std::nullopt;
}

std::optional<StringOrNumber::Floats> StringOrNumber::asFloats() const {
  // Every numeric form and bool converts; [true] is not possible, but true gives [1.0]. Text gives
  // none.
  if (auto* i = std::get_if<std::int64_t>(&value)) return Floats{static_cast<float>(*i)};
  if (auto* f = std::get_if<float>(&value)) return Floats{*f};
  if (auto* l = std::get_if<Ints>(&value)) {
    Floats out;
    for (std::int64_t v : *l) out.push_back(static_cast<float>(v));
    return out;
  }
  if (auto* l = std::get_if<Floats>(&value)) return *l;
  if (auto* b = std::get_if<bool>(&value)) return Floats{*b ? 1.0f : 0.0f};
  return std::nullopt;
}

// Order: integer, float, array as integers then as floats, bool, then text. [1, 2] becomes Ints
// and [1, 2.5] becomes Floats, since floats() accepts integers; an empty array becomes empty Ints.
StringOrNumber StringOrNumber::decode(const JSONReader& reader) {
  const Value& v = reader.value();
  if (v.isInteger()) return {v.integerValue()};
  // A float outside the float range fails here and falls through to the text attempt.
  if (v.isFloating()) {
    try {
      return {reader.floating()};
    } catch (const DecodingError&) {
    }
  }
  if (v.isArray()) {
    try {
      return {reader.integers()};
    } catch (const DecodingError&) {
    }
    try {
      return {reader.floats()};
    } catch (const DecodingError&) {
    }
  }
  if (v.isBool()) return {v.boolValue()};
  // For an array of text, an out-of-range float or null, this throws the text attempt's
  // typeMismatch or valueNotFound.
  return {reader.string()};  // raises the text attempt's error
}

Value StringOrNumber::encode() const {
  struct Visitor {
    Value operator()(const std::string& s) const { return Value(std::string_view(s)); }
    Value operator()(std::int64_t i) const { return Value(i); }
    // Floats are widened to double for the platform value; bools stay JSON booleans, not numbers.
    Value operator()(float f) const { return Value(static_cast<double>(f)); }
    Value operator()(const Ints& l) const {
      std::vector<Value> out;
      for (std::int64_t v : l) out.emplace_back(v);
      return Value::array(out);
    }
    Value operator()(const Floats& l) const {
      std::vector<Value> out;
      for (float v : l) out.emplace_back(static_cast<double>(v));
      return Value::array(out);
    }
    Value operator()(bool b) const { return Value(b); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace orvane
