/*
 * Implements Config on a shared platform JSON value. Constructors build JSON nodes, with a token
 * stored as a tagged two-element array [id, text], and kind() classifies a node for every
 * accessor. Equality, hashing, description and the Jinja bridge all switch on kind() and recurse
 * by wrapping child values in new Config handles. Floating values are kept as doubles already
 * rounded to 32-bit precision, so reads go back through toFloat32 and compare as float. decode
 * turns freshly parsed JSON into this form.
 */
#include "Sources/Tokenizers/Config.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Platform/Jinja/Value.h"
#include "Platform/JSON/Writer.h"
#include "Platform/Text/Unicode.h"

namespace tokenizers {

using platform::json::Type;
using platform::json::Value;

namespace {

constexpr std::uint8_t kTokenTag = 1;

// The tag separates constructed tokens from ordinary two-element arrays, so kind() and array() do
// not treat a plain [x, y] list as a token.
bool isToken(const Value& v) { return v.isArray() && v.tag() == kTokenTag && v.size() == 2; }

std::optional<bool> booleanOfText(std::string_view s) {
  // "false" is the longest accepted spelling, so longer text is rejected before any lower-casing.
  if (s.size() > 5) return std::nullopt;
  std::string lower;
  // Only ASCII letters are lower-cased, so "TRUE" and "tRuE" both match.
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "true" || lower == "t" || lower == "1") return true;
  if (lower == "false" || lower == "f" || lower == "0") return false;
  return std::nullopt;
}

std::size_t mix(std::size_t h, std::size_t v) {
  // Folds v into h with shifts of h, so the result depends on the order in which values are
  // folded.
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string floatText(float f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  // Gives integral values a fractional part so they still read as floating: 2.0f prints as "2" and
  // becomes "2.0", while "1e+20" already has an exponent and is left as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

float toFloat32(double value) {
  // 2^128 - 2^103: from here on, round-to-nearest gives infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // Values at or above the halfway point past the largest float round to infinity under
  // round-to-nearest.
  if (std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  // Values between FLT_MAX and that halfway point round down to FLT_MAX.
  if (std::fabs(value) > std::numeric_limits<float>::max()) {
    return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(value);
}

std::string uncamelCase(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  // Starts false, so a leading capital gets no underscore: "ModelType" gives "model_type".
  bool previousNotUpper = false;
  std::size_t pos = 0;
  while (pos < key.size()) {
    const std::size_t start = pos;
    const char32_t c = platform::nextScalar(key, pos);
    // Runs of capitals get no inner underscores, since each one clears previousNotUpper:
    // "HTTPServer" gives "httpserver".
    const bool upper = c < 0x80 ? (c >= 'A' && c <= 'Z') : platform::isUppercaseLetter(c);
    if (upper) {
      if (previousNotUpper) out.push_back('_');
      if (c < 0x80) {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        // A non-ASCII capital is lower-cased from its own UTF-8 bytes, which may differ in length
        // from the input.
        out += platform::toLower(key.substr(start, pos - start));
      }
    } else {
      out.append(key.substr(start, pos - start));
    }
    previousNotUpper = !upper;
  }
  return out;
}

// Rounding to float here makes a double and a float of the same value store the same number and
// compare equal.
Config::Config(double v) : json_(static_cast<double>(toFloat32(v))) {}

Config::Config(const Token& token)
    : json_(Value::taggedArray({Value(static_cast<std::int64_t>(token.first)), Value(token.second.view())},
                               kTokenTag)) {}

Config::Config(const std::vector<Config>& elements) {
  std::vector<Value> values;
  values.reserve(elements.size());
  for (const Config& c : elements) values.push_back(c.json_);
  json_ = Value::array(values);
}

Config::Config(const std::vector<std::pair<BinaryDistinctString, Config>>& entries) {
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(entries.size());
  // Members keep the vector's order, which Config::Dictionary exposes as document order.
  for (const auto& [k, v] : entries) members.emplace_back(k.string(), v.json_);
  json_ = Value::object(members);
}

Config::Config(const std::unordered_map<BinaryDistinctString, Config>& entries) {
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(entries.size());
  // Member order follows the unordered_map's iteration order, so it is unspecified.
  for (const auto& [k, v] : entries) members.emplace_back(k.string(), v.json_);
  json_ = Value::object(members);
}

Config Config::makeArray(std::initializer_list<Config> elements) { return Config(std::vector<Config>(elements)); }

Config Config::makeDictionary(std::initializer_list<std::pair<BinaryDistinctString, Config>> entries) {
  return Config(std::vector<std::pair<BinaryDistinctString, Config>>(entries));
}

Config::Kind Config::kind() const {
  switch (json_.type()) {
    case Type::null: return Kind::null;
    case Type::boolean: return Kind::boolean;
    case Type::integer: return Kind::integer;
    case Type::floating: return Kind::floating;
    case Type::string: return Kind::string;
    // A tagged [id, text] array is a token. Every other array, including an untagged pair, is an
    // array.
    case Type::array: return isToken(json_) ? Kind::token : Kind::array;
    case Type::object: return Kind::dictionary;
  }
  return Kind::null;
}

std::optional<std::string> Config::string() const {
  if (!json_.isString()) return std::nullopt;
  return std::string(json_.stringValue());
}
std::string Config::string(std::string_view orDefault) const {
  return json_.isString() ? std::string(json_.stringValue()) : std::string(orDefault);
}
std::optional<std::string_view> Config::stringView() const { return json_.asString(); }
std::optional<BinaryDistinctString> Config::binaryDistinctString() const {
  if (!json_.isString()) return std::nullopt;
  return BinaryDistinctString(json_.stringValue());
}
BinaryDistinctString Config::binaryDistinctString(const BinaryDistinctString& orDefault) const {
  return json_.isString() ? BinaryDistinctString(json_.stringValue()) : orDefault;
}

std::optional<std::int64_t> Config::integer() const { return json_.asInteger(); }
std::int64_t Config::integer(std::int64_t orDefault) const { return json_.asInteger().value_or(orDefault); }

std::optional<float> Config::floating() const {
  if (json_.isFloating()) return toFloat32(json_.floatingValue());
  if (json_.isInteger()) return static_cast<float>(json_.integerValue());
  return std::nullopt;
}
float Config::floating(float orDefault) const { return floating().value_or(orDefault); }

std::optional<bool> Config::boolean() const {
  switch (json_.type()) {
    case Type::boolean: return json_.boolValue();
    // Only exactly 1 reads as true. 0, 2 and -1 all read as false and never as absent.
    case Type::integer: return json_.integerValue() == 1;
    case Type::string: return booleanOfText(json_.stringValue());
    default: return std::nullopt;
  }
}
bool Config::boolean(bool orDefault) const { return boolean().value_or(orDefault); }

std::optional<Config::Dictionary> Config::dictionary() const {
  if (!json_.isObject()) return std::nullopt;
  return Dictionary(json_);
}

std::optional<Config::Array> Config::array() const {
  // Tokens are refused here, so a caller cannot index into the id/text pair as a list.
  if (!json_.isArray() || isToken(json_)) return std::nullopt;
  return Array(json_);
}

std::optional<std::unordered_map<BinaryDistinctString, std::int64_t>> Config::integerDictionary() const {
  if (!json_.isObject()) return std::nullopt;
  std::unordered_map<BinaryDistinctString, std::int64_t> out;
  out.reserve(json_.size());
  for (std::size_t k = 0; k < json_.size(); ++k) {
    const Value v = json_.valueAt(k);
    // Keys whose values are not integers are skipped, so an all-string object gives an empty map
    // rather than absent.
    if (v.isInteger()) out.emplace(BinaryDistinctString(json_.keyAt(k)), v.integerValue());
  }
  return out;
}

std::optional<std::vector<std::string>> Config::strings() const {
  // kind() is used instead of isArray() so that a token is not reported as a list of its one
  // string element.
  if (kind() != Kind::array) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(json_.size());
  json_.forEachElement([&](const Value& v) {
    if (v.isString()) out.emplace_back(v.stringValue());
  });
  return out;
}
std::vector<std::string> Config::strings(const std::vector<std::string>& orDefault) const {
  auto s = strings();
  return s ? std::move(*s) : orDefault;
}
std::optional<std::vector<BinaryDistinctString>> Config::binaryDistinctStrings() const {
  if (kind() != Kind::array) return std::nullopt;
  std::vector<BinaryDistinctString> out;
  out.reserve(json_.size());
  json_.forEachElement([&](const Value& v) {
    if (v.isString()) out.emplace_back(v.stringValue());
  });
  return out;
}

std::optional<Config::Token> Config::token() const {
  if (isToken(json_)) {
    // The tagged form stores [id, text]; the id was non-negative when it was built.
    return Token{static_cast<std::uint64_t>(json_.at(0).integerValue()), BinaryDistinctString(json_.at(1).stringValue())};
  }
  // The untagged fallback reads the reverse order [text, id], so ["a", 3] is the token (3, "a").
  if (json_.isArray() && json_.size() == 2) {
    const Value text = json_.at(0), id = json_.at(1);
    // A negative id has no unsigned form: no token.
    if (text.isString() && id.isInteger() && id.integerValue() >= 0) {
      return Token{static_cast<std::uint64_t>(id.integerValue()), BinaryDistinctString(text.stringValue())};
    }
  }
  return std::nullopt;
}
Config::Token Config::token(const Token& orDefault) const { return token().value_or(orDefault); }

Config Config::operator[](std::string_view key) const {
  if (!json_.isObject()) return Config();
  if (auto v = json_.find(key)) return Config(std::move(*v));
  // The snake_case form is tried only after the exact key misses, so an exact camelCase member
  // wins over a snake one.
  const std::string snake = uncamelCase(key);
  // This skips a second lookup when the key has no capitals and already equals its snake form.
  if (snake != key) {
    if (auto v = json_.find(snake)) return Config(std::move(*v));
  }
  return Config();
}

Config Config::operator[](std::int64_t index) const {
  // kind() excludes tokens, so indexing a token yields null rather than its id or text.
  if (kind() != Kind::array || index < 0) return Config();
  return Config(json_.at(static_cast<std::size_t>(index)));
}

std::optional<Config> Config::member(std::string_view name) const {
  if (!json_.isObject()) return std::nullopt;
  // This separates "not a dictionary" (absent) from "missing member" (present but null), which the
  // bare operator[] cannot express.
  return (*this)[name];
}

std::optional<Config> Config::Dictionary::find(std::string_view key) const {
  if (auto v = object_.find(key)) return Config(std::move(*v));
  return std::nullopt;
}

bool operator==(const Config& a, const Config& b) {
  using K = Config::Kind;
  const K ka = a.kind(), kb = b.kind();
  const Value& x = a.json_;
  const Value& y = b.json_;
  // True when the two kinds are p and q in either order, so each cross-kind rule handles both
  // argument orders.
  auto orderedPair = [&](K p, K q) { return (ka == p && kb == q) || (ka == q && kb == p); };
  if (ka == kb) {
    switch (ka) {
      case K::string: return x.stringValue() == y.stringValue();
      case K::integer: return x.integerValue() == y.integerValue();
      case K::boolean: return x.boolValue() == y.boolValue();
      // Both sides are compared as floats, so two values that round to the same float are equal.
      case K::floating: return *a.floating() == *b.floating();
      case K::null: return true;
      case K::token: return *a.token() == *b.token();
      case K::array: {
        if (x.size() != y.size()) return false;
        for (std::size_t k = 0; k < x.size(); ++k) {
          if (!(Config(x.at(k)) == Config(y.at(k)))) return false;
        }
        return true;
      }
      case K::dictionary: {
        // Equal sizes plus every key of x found in y with an equal value make the comparison
        // independent of member order.
        if (x.size() != y.size()) return false;
        for (std::size_t k = 0; k < x.size(); ++k) {
          auto other = y.find(x.keyAt(k));
          if (!other || !(Config(x.valueAt(k)) == Config(std::move(*other)))) return false;
        }
        return true;
      }
    }
  }
  if (orderedPair(K::string, K::boolean)) {
    const Config& s = ka == K::string ? a : b;
    const Config& t = ka == K::string ? b : a;
    const auto v = s.boolean();
    // Text that is not a recognised boolean, such as "yes", equals neither true nor false.
    return v.has_value() && *v == *t.boolean();
  }
  if (orderedPair(K::integer, K::floating)) {
    const Config& i = ka == K::integer ? a : b;
    const Config& f = ka == K::integer ? b : a;
    // The integer is rounded to float first, so 16777217 equals 16777216.0.
    return static_cast<float>(i.json_.integerValue()) == *f.floating();
  }
  if (orderedPair(K::integer, K::boolean)) {
    const Config& i = ka == K::integer ? a : b;
    const Config& t = ka == K::integer ? b : a;
    // Mirrors boolean(): only 1 equals true, and 0 or 2 both equal false.
    return (i.json_.integerValue() == 1) == t.json_.boolValue();
  }
  return false;
}

std::size_t Config::hash() const {
  std::size_t h = 0;
  switch (kind()) {
    case Kind::string: {
      const std::string_view s = json_.stringValue();
      // Mixing in the length and a per-kind seed keeps, for example, the string "1" and the
      // integer 1 from starting from the same value.
      h = mix(mix(1, s.size()), std::hash<std::string_view>{}(s));
      break;
    }
    case Kind::integer: h = mix(2, std::hash<std::int64_t>{}(json_.integerValue())); break;
    case Kind::boolean: h = mix(3, json_.boolValue() ? 1 : 0); break;
    case Kind::floating: {
      float f = *floating();
      // -0.0 and +0.0 compare equal but have different bit patterns, so the sign is dropped before
      // the bits are hashed.
      if (f == 0) f = 0;  // both zeros hash as +0
      h = mix(4, std::bit_cast<std::uint32_t>(f));
      break;
    }
    case Kind::dictionary: {
      std::size_t sum = 0;
      for (std::size_t k = 0; k < json_.size(); ++k) {
        // Entries are summed, so the hash ignores member order, as equality does.
        sum += mix(std::hash<std::string_view>{}(json_.keyAt(k)), Config(json_.valueAt(k)).hash());
      }
      h = mix(5, sum);
      break;
    }
    case Kind::array: {
      h = 6;
      // An ordered fold, so [1, 2] and [2, 1] normally hash differently.
      json_.forEachElement([&](const Value& v) { h = mix(h, Config(v).hash()); });
      break;
    }
    case Kind::token: {
      const Token t = *token();
      h = mix(mix(7, t.first), t.second.hash());
      break;
    }
    case Kind::null: h = 0; break;
  }
  return h;
}

std::string Config::description() const {
  switch (kind()) {
    // The text is wrapped in quotes as stored, with no escaping.
    case Kind::string: return "\"" + std::string(json_.stringValue()) + "\"";
    case Kind::integer: return std::to_string(json_.integerValue());
    case Kind::boolean: return json_.boolValue() ? "true" : "false";
    case Kind::floating: return floatText(*floating());
    case Kind::null: return "null";
    case Kind::token: {
      const Token t = *token();
      // A token prints as "(id, text)", for example "(3, a)".
      return "(" + std::to_string(t.first) + ", " + t.second.string() + ")";
    }
    case Kind::array: {
      std::string out = "[";
      for (std::size_t k = 0; k < json_.size(); ++k) {
        if (k > 0) out += ", ";
        out += Config(json_.at(k)).description();
      }
      return out + "]";
    }
    case Kind::dictionary: {
      std::string out = "{";
      for (std::size_t k = 0; k < json_.size(); ++k) {
        if (k > 0) out += ", ";
        out += "\"" + std::string(json_.keyAt(k)) + "\": " + Config(json_.valueAt(k)).description();
      }
      return out + "}";
    }
  }
  return "null";
}

Config Config::decode(const Value& json) {
  switch (json.type()) {
    case Type::null:
    case Type::boolean:
    case Type::integer:
    case Type::string: return Config(json);
    // This goes through Config(double), so parsed fractions are rounded to 32-bit floats.
    case Type::floating: return Config(json.floatingValue());
    case Type::array: {
      // Any two-element [non-negative integer, string] list becomes a token: [3, "a"] decodes as
      // the token (3, "a"), not as a two-element array.
      if (json.size() == 2 && json.at(0).isInteger() && json.at(0).integerValue() >= 0 && json.at(1).isString()) {
        return Config(Token{static_cast<std::uint64_t>(json.at(0).integerValue()), BinaryDistinctString(json.at(1).stringValue())});
      }
      std::vector<Config> elements;
      elements.reserve(json.size());
      // Children are decoded recursively, so nested floats are rounded and nested pairs become
      // tokens too.
      json.forEachElement([&](const Value& v) { elements.push_back(decode(v)); });
      return Config(elements);
    }
    case Type::object: {
      std::vector<std::pair<BinaryDistinctString, Config>> entries;
      entries.reserve(json.size());
      json.forEachMember([&](std::string_view k, const Value& v) { entries.emplace_back(BinaryDistinctString(k), decode(v)); });
      return Config(entries);
    }
  }
  return Config();
}

double Config::widenFloating(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  auto back = std::from_chars(buf, r.ptr, d);
  // The shortest decimal text is kept only when it reads back as the same float. Otherwise the
  // exact widening is used: 0.1f becomes 0.1 rather than 0.100000001490116.
  if (back.ec != std::errc() || static_cast<float>(d) != value) return static_cast<double>(value);
  return d;
}

platform::jinja::Value Config::jinjaValue() const {
  using J = platform::jinja::Value;
  switch (kind()) {
    case Kind::string: return J::string(json_.stringValue());
    case Kind::integer: return J::integer(json_.integerValue());
    case Kind::boolean: return J::boolean(json_.boolValue());
    case Kind::floating: return J::number(widenFloating(*floating()));
    case Kind::null: return J::none();
    case Kind::token: {
      const Token t = *token();
      platform::jinja::Dict d;
      // A token becomes a one-entry dict keyed by its decimal id, for example {"3": "a"}.
      d.set(std::to_string(t.first), J::string(t.second.string()));
      return J::dict(std::move(d));
    }
    case Kind::array: {
      platform::jinja::List items;
      items.reserve(json_.size());
      json_.forEachElement([&](const Value& v) { items.push_back(Config(v).jinjaValue()); });
      return J::list(std::move(items));
    }
    case Kind::dictionary: {
      platform::jinja::Dict d;
      d.reserve(json_.size());
      // Keys are set in document order, and each value is converted recursively.
      json_.forEachMember([&](std::string_view k, const Value& v) { d.set(std::string(k), Config(v).jinjaValue()); });
      return J::dict(std::move(d));
    }
  }
  return J::none();
}

}  // namespace tokenizers
