/*
 * Converts between the platform's untyped JSON values and JSONValue, and gives JSONValue equality
 * and hashing that agree with each other. Arrays and objects are held behind shared const
 * pointers, so copies share one container. Strings compare under canonical equivalence and hash
 * through their NFD form. A double with an exact int64 value is stored as an integer, so a
 * whole-valued double and an integer become one kind. asSchema derives a schema-like description
 * from the value's shape.
 */
#include "Libraries/OrvaneCommon/Tool/JSONValue.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"
#include "Platform/Text/Unicode.h"

namespace orvane {
namespace json = platform::json;

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // splitmix64 finaliser over the running state.
  std::uint64_t z = h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Exact integer of a double when it has one inside the int64 range.
bool exactInteger(double d, std::int64_t& out) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The range is [-2^63, 2^63): 2^63 itself has no int64 value and would overflow the cast.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

}  // namespace

bool stringsEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two different ASCII strings are never canonically equal, so the Unicode comparison is skipped.
  if (isAscii(a) && isAscii(b)) return false;
  return platform::canonicallyEqual(a, b);
}

std::size_t hashString(std::string_view s) {
  if (isAscii(s)) return std::hash<std::string_view>()(s);
  // Canonically equal strings share one NFD form, so they hash alike, as operator== requires.
  const std::string nfd = platform::normalize(s, platform::NormalizationForm::nfd);
  return std::hash<std::string_view>()(nfd);
}

JSONValue JSONValue::boolean(bool v) {
  JSONValue r;
  r.v_ = Bool{v};
  return r;
}

JSONValue::JSONValue(JSONArray v) : v_(std::make_shared<const JSONArray>(std::move(v))) {}
JSONValue::JSONValue(JSONObject v) : v_(std::make_shared<const JSONObject>(std::move(v))) {}

JSONValue JSONValue::from(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return {};
    case json::Type::boolean:
      return boolean(value.boolValue());
    case json::Type::integer:
      return JSONValue(value.integerValue());
    case json::Type::floating: {
      std::int64_t i = 0;
      // Example: 2.0 becomes the integer 2, while 2.5 and values beyond the int64 range stay
      // doubles.
      if (exactInteger(value.floatingValue(), i)) return JSONValue(i);
      return JSONValue(value.floatingValue());
    }
    case json::Type::string:
      return JSONValue(value.stringValue());
    case json::Type::array: {
      JSONArray elements;
      elements.reserve(value.size());
      value.forEachElement([&](const json::Value& e) { elements.push_back(from(e)); });
      return JSONValue(std::move(elements));
    }
    case json::Type::object:
      return JSONValue(objectFrom(value));
  }
  return {};
}

JSONObject JSONValue::objectFrom(const json::Value& object) {
  JSONObject members;
  object.forEachMember([&](std::string_view key, const json::Value& v) {
    // insert_or_assign makes a key seen again replace the earlier value instead of being dropped.
    members.insert_or_assign(std::string(key), from(v));
  });
  return members;
}

JSONValue JSONValue::parse(std::string_view text) { return from(json::parse(text)); }

json::Value JSONValue::untypedValue() const {
  switch (kind()) {
    case Kind::null:
      return {};
    case Kind::boolean:
      return json::Value(boolValue());
    case Kind::integer:
      return json::Value(intValue());
    case Kind::floating:
      return json::Value(doubleValue());
    case Kind::string:
      return json::Value(stringValue());
    case Kind::array: {
      std::vector<json::Value> elements;
      elements.reserve(arrayValue().size());
      for (const auto& e : arrayValue()) elements.push_back(e.untypedValue());
      return json::Value::array(elements);
    }
    case Kind::object:
      return untypedObject(objectValue());
  }
  return {};
}

json::Value untypedObject(const JSONObject& object) {
  std::vector<std::pair<std::string, json::Value>> members;
  members.reserve(object.size());
  for (const auto& [k, v] : object) members.emplace_back(k, v.untypedValue());
  return json::Value::object(members);
}

std::string JSONValue::jsonText() const { return json::write(untypedValue()); }

json::Value JSONValue::asSchema() const {
  switch (kind()) {
    case Kind::null:
      return json::Value::object({{"type", "null"}});
    case Kind::boolean:
      return json::Value::object({{"type", "boolean"}});
    case Kind::integer:
      return json::Value::object({{"type", "integer"}});
    case Kind::floating:
      return json::Value::object({{"type", "number"}});
    case Kind::string:
      return json::Value::object({{"type", "string"}});
    case Kind::array:
      if (arrayValue().empty()) return json::Value::object({{"type", "array"}});
      // The item schema comes from the first element only; an empty array gets no "items".
      return json::Value::object({{"type", "array"}, {"items", arrayValue().front().asSchema()}});
    case Kind::object: {
      std::vector<std::pair<std::string, json::Value>> props;
      for (const auto& [k, v] : objectValue()) props.emplace_back(k, v.asSchema());
      return json::Value::object({{"type", "object"}, {"properties", json::Value::object(props)}});
    }
  }
  return {};
}

bool objectsEqual(const JSONObject& a, const JSONObject& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  // Values of different kinds are unequal, so an integer never equals a double; from keeps whole
  // doubles as integers for this reason.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null:
      return true;
    case JSONValue::Kind::boolean:
      return a.boolValue() == b.boolValue();
    case JSONValue::Kind::integer:
      return a.intValue() == b.intValue();
    case JSONValue::Kind::floating:
      // Doubles compare with ==, so 0.0 equals -0.0.
      return a.doubleValue() == b.doubleValue();
    case JSONValue::Kind::string:
      return stringsEquivalent(a.stringValue(), b.stringValue());
    case JSONValue::Kind::array: {
      const auto& x = a.arrayValue();
      const auto& y = b.arrayValue();
      // Copies share one container, so the same address means equal without walking the elements.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case JSONValue::Kind::object:
      return &a.objectValue() == &b.objectValue() || objectsEqual(a.objectValue(), b.objectValue());
  }
  return false;
}

std::size_t hashObject(const JSONObject& object) {
  std::uint64_t combined = 0;
  // XOR makes the result independent of member order, matching objectsEqual, which also ignores
  // order.
  for (const auto& [k, v] : object) combined ^= mix(mix(6, hashString(k)), v.hash());
  return combined;
}

std::size_t JSONValue::hash() const {
  // Mixing in the kind keeps equal payloads of different kinds apart, such as false and the
  // integer 0.
  const std::uint64_t tag = static_cast<std::uint64_t>(kind());
  switch (kind()) {
    case Kind::null:
      return mix(tag, 0);
    case Kind::boolean:
      return mix(tag, boolValue() ? 1 : 0);
    case Kind::integer:
      return mix(tag, static_cast<std::uint64_t>(intValue()));
    case Kind::floating: {
      // -0.0 equals 0.0 and is replaced by 0.0 here, so both hash alike.
      const double d = doubleValue() == 0.0 ? 0.0 : doubleValue();
      return mix(tag, std::bit_cast<std::uint64_t>(d));
    }
    case Kind::string:
      return mix(tag, hashString(stringValue()));
    case Kind::array: {
      std::uint64_t h = tag;
      // Elements are chained in order, so reordered arrays hash differently, just as they compare
      // unequal.
      for (const auto& e : arrayValue()) h = mix(h, e.hash());
      return h;
    }
    case Kind::object:
      return mix(tag, hashObject(objectValue()));
  }
  return 0;
}

}  // namespace orvane
