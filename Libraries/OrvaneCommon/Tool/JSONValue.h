#pragma once
// The typed JSON value of tool-call arguments and schemas. Integers and doubles
// are distinct (1 != 1.0); strings compare by canonical equivalence; objects
// compare and hash independently of member order. Containers are shared, so
// copying a value never copies its payload.
//
// Tool specs, schemas and other loose data stay in the one JSON tree of the
// system (platform::json::Value, the "untyped value"); `from` and
// `untypedValue` convert between the two.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/JSON/Value.h"

namespace orvane {

class JSONValue;
using JSONArray = std::vector<JSONValue>;
// Keys unique; std::map keeps them sorted so equality and hashing need no sort.
using JSONObject = std::map<std::string, JSONValue, std::less<>>;

class JSONValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

  JSONValue() = default;  // null
  JSONValue(std::nullptr_t) {}
  static JSONValue boolean(bool v);
  // A bool stays a boolean (never the integer 1).
  JSONValue(bool v) : v_(Bool{v}) {}
  JSONValue(std::int64_t v) : v_(v) {}
  JSONValue(int v) : v_(static_cast<std::int64_t>(v)) {}
  JSONValue(double v) : v_(v) {}
  JSONValue(std::string v) : v_(std::move(v)) {}
  JSONValue(std::string_view v) : v_(std::string(v)) {}
  JSONValue(const char* v) : v_(std::string(v)) {}
  JSONValue(JSONArray v);
  JSONValue(JSONObject v);
  JSONValue(const JSONValue&) = default;
  JSONValue(JSONValue&&) noexcept = default;
  // By value, so assigning a value's own element to it is safe.
  JSONValue& operator=(JSONValue other) noexcept {
    v_.swap(other.v_);
    return *this;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isInt() const { return kind() == Kind::integer; }
  bool isDouble() const { return kind() == Kind::floating; }
  bool isString() const { return kind() == Kind::string; }
  bool isArray() const { return kind() == Kind::array; }
  bool isObject() const { return kind() == Kind::object; }

  // Unchecked reads for callers that tested the kind.
  bool boolValue() const { return std::get<1>(v_).b; }
  std::int64_t intValue() const { return std::get<2>(v_); }
  double doubleValue() const { return std::get<3>(v_); }
  const std::string& stringValue() const { return std::get<4>(v_); }
  const JSONArray& arrayValue() const { return *std::get<5>(v_); }
  const JSONObject& objectValue() const { return *std::get<6>(v_); }

  // From an untyped value: numbers are classified by value (a floating 3.0
  // becomes the integer 3).
  static JSONValue from(const platform::json::Value& value);
  static JSONObject objectFrom(const platform::json::Value& object);
  // Reads JSON text (any top-level value); throws platform::json::ParseError.
  static JSONValue parse(std::string_view text);

  // Back to an untyped value; the sendable form is the same mapping.
  platform::json::Value untypedValue() const;
  platform::json::Value sendableValue() const { return untypedValue(); }
  platform::json::Value anyValue() const { return untypedValue(); }
  // JSON text of the plain value (no wrapper); doubles keep a fraction or exponent.
  std::string jsonText() const;
  // A JSON schema describing the value's shape.
  platform::json::Value asSchema() const;

  friend bool operator==(const JSONValue& a, const JSONValue& b);
  std::size_t hash() const;

 private:
  struct Bool {
    bool b;
  };
  std::variant<std::monostate, Bool, std::int64_t, double, std::string, std::shared_ptr<const JSONArray>,
               std::shared_ptr<const JSONObject>>
      v_;
};

platform::json::Value untypedObject(const JSONObject& object);
bool objectsEqual(const JSONObject& a, const JSONObject& b);
std::size_t hashObject(const JSONObject& object);
// Canonical-equivalence equality of texts, with a byte-equal fast path.
bool stringsEquivalent(std::string_view a, std::string_view b);
std::size_t hashString(std::string_view s);

struct JSONValueHash {
  std::size_t operator()(const JSONValue& v) const { return v.hash(); }
};

}  // namespace orvane
