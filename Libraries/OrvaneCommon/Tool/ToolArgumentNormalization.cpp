/*
 * Coerces tool-call argument values toward the kinds their JSON Schema declares.
 * normalize(ToolCall) finds the call's parameters schema and passes each argument with its
 * property schema to the value-level normalize. That function reduces the schema to a bit set of
 * allowed kinds through declaredTypes and canonicalType, converts a string only when exactly one
 * non-string kind remains, and descends through normalizeContainer into items and properties. Any
 * schema feature it cannot reduce leaves the value as it is, and containers are copied only at
 * their first changed member.
 */
#include "Libraries/OrvaneCommon/Tool/ToolArgumentNormalization.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/PythonLiteralParser.h"
#include "Libraries/OrvaneCommon/Tool/ToolSchemaValidator.h"
#include "Platform/JSON/Parser.h"

namespace orvane {
namespace json = platform::json;

namespace {

// Shared limit for schema analysis and value descent; anything deeper is returned unchanged.
constexpr int kMaxDepth = 31;

enum TypeBit : unsigned {
  tString = 1, tInteger = 2, tNumber = 4, tBoolean = 8, tObject = 16, tArray = 32, tNull = 64
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Accepts loose names from varied schema dialects, exact names first and then prefixes, so "int64"
// and "uint8" give integer, "float32" number, "dict[str, int]" object and "list[int]" array; any
// other name is unknown and stops conversion.
std::optional<unsigned> canonicalType(std::string_view name) {
  const std::string n = detail::lowercased(name);
  auto any = [&](std::initializer_list<std::string_view> xs) {
    for (auto x : xs)
      if (n == x) return true;
    return false;
  };
  if (any({"string", "str", "text", "varchar", "char", "enum"})) return tString;
  if (any({"integer", "int", "uint", "long", "short", "unsigned"})) return tInteger;
  if (any({"number", "float"})) return tNumber;
  if (any({"boolean", "bool", "binary"})) return tBoolean;
  if (any({"object", "dict"})) return tObject;
  if (any({"array", "arr", "list"})) return tArray;
  if (n == "null") return tNull;
  for (auto p : {"int", "uint", "long", "short", "unsigned"})
    if (startsWith(n, p)) return tInteger;
  if (startsWith(n, "num") || startsWith(n, "float")) return tNumber;
  if (startsWith(n, "dict")) return tObject;
  if (startsWith(n, "list")) return tArray;
  return std::nullopt;
}

std::optional<unsigned> declaredTypes(const json::Value& schema, int depth) {
  // Absent means the allowed kinds cannot be determined; a reference or conditional could change
  // them, so its presence ends the analysis.
  if (depth > kMaxDepth) return std::nullopt;
  for (auto k : {"$ref", "$dynamicRef", "not", "if", "then", "else"})
    if (schema.contains(k)) return std::nullopt;
  std::optional<unsigned> set;
  if (const auto type = schema.find("type")) {
    std::vector<std::string_view> names;
    if (type->isString()) {
      names.push_back(type->stringValue());
    } else if (type->isArray()) {
      bool ok = true;
      type->forEachElement([&](const json::Value& e) {
        if (e.isString()) names.push_back(e.stringValue());
        else ok = false;
      });
      if (!ok) names.clear();
    }
    if (names.empty()) return std::nullopt;
    unsigned bits = 0;
    for (auto n : names) {
      const auto c = canonicalType(n);
      if (!c) return std::nullopt;
      bits |= *c;
    }
    // Integers are numbers, so allowing number also allows integer; normalize folds the two back
    // into one kind.
    if (bits & tNumber) bits |= tInteger;
    set = bits;
  }
  // anyOf and oneOf unite their members' kinds, allOf intersects them, and the result is
  // intersected with "type". Example: {"type": ["integer", "null"]} gives 2|64 = 66, and adding
  // anyOf [{"type": "integer"}] narrows it to 2. A schema with neither "type" nor a combinator
  // stays absent.
  for (auto key : {"anyOf", "oneOf", "allOf"}) {
    const auto members = schema.find(key);
    if (!members) continue;
    if (!members->isArray() || members->empty()) return std::nullopt;
    std::optional<unsigned> combined;
    for (std::size_t i = 0; i < members->size(); ++i) {
      const json::Value m = members->at(i);
      if (!m.isObject()) return std::nullopt;
      const auto t = declaredTypes(m, depth + 1);
      if (!t) return std::nullopt;
      if (!combined) combined = *t;
      else combined = std::string_view(key) == "allOf" ? (*combined & *t) : (*combined | *t);
    }
    set = set ? (*set & *combined) : *combined;
  }
  return set;
}

// Only a sign and ASCII digits qualify. from_chars rejects a leading '+', so it is skipped, and a
// value beyond int64 fails with out-of-range.
bool isPlainInteger(std::string_view t, std::int64_t& out) {
  if (t.empty()) return false;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return false;
  const char* b = t.data() + (t[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(b, t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Example: "1e3" becomes integer 1000 through decimalInteger; "2.5" stays text under an integer
// schema but becomes 2.5 under a number schema; "99999999999999999999" overflows int64, so it
// becomes a double only under a number schema.
std::optional<JSONValue> number(std::string_view text, bool integer) {
  std::int64_t i = 0;
  if (isPlainInteger(text, i)) return JSONValue(i);
  if (text.empty()) return std::nullopt;
  const auto parsed = detail::parseDouble(text, true);
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  const double d = *parsed;
  if (const auto exact = ToolArgumentNormalization::decimalInteger(text)) return JSONValue(*exact);
  if (integer) return std::nullopt;
  return JSONValue(d);
}

// Only object-valued members count, so a boolean additionalProperties or an array-form items is
// treated as missing.
std::optional<json::Value> objectEntry(const json::Value& schema, std::string_view key) {
  auto v = schema.find(key);
  if (v && v->isObject()) return v;
  return std::nullopt;
}

JSONValue normalizeContainer(const JSONValue& value, const json::Value& schema, int depth) {
  if (value.isArray()) {
    const auto items = objectEntry(schema, "items");
    if (!items) return value;
    const JSONArray& a = value.arrayValue();
    std::optional<JSONArray> changed;
    // The array is copied only at the first element that changes; if none change, the input value
    // is returned.
    for (std::size_t i = 0; i < a.size(); ++i) {
      JSONValue n = ToolArgumentNormalization::normalize(a[i], items, depth + 1);
      if (!(n == a[i])) {
        if (!changed) changed = a;
        (*changed)[i] = std::move(n);
      }
    }
    return changed ? JSONValue(std::move(*changed)) : value;
  }
  if (value.isObject()) {
    const auto properties = objectEntry(schema, "properties");
    const auto fallback = objectEntry(schema, "additionalProperties");
    if (!properties && !fallback) return value;
    const JSONObject& o = value.objectValue();
    std::optional<JSONObject> changed;
    for (const auto& [k, v] : o) {
      // The declared property schema comes first, then an object-valued additionalProperties; a
      // key with neither passes through unchanged.
      std::optional<json::Value> s = properties ? objectEntry(*properties, k) : std::nullopt;
      if (!s) s = fallback;
      JSONValue n = ToolArgumentNormalization::normalize(v, s, depth + 1);
      if (!(n == v)) {
        if (!changed) changed = o;
        (*changed)[k] = std::move(n);
      }
    }
    return changed ? JSONValue(std::move(*changed)) : value;
  }
  return value;
}

}  // namespace

// Exact, not rounded: the mantissa digits are shifted by exponent minus fraction digits, and a
// negative shift succeeds only by dropping trailing zeros. Example: "10.0e-1" has digits "100",
// one fraction digit and exponent -1, so the shift of -2 drops "00" and gives 1; "1.5" fails
// because it would drop the 5.
std::optional<std::int64_t> ToolArgumentNormalization::decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') negative = true;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  std::string_view mantissa = text;
  long long exponent = 0;
  const std::size_t e1 = text.find_first_of("eE");
  if (e1 != std::string_view::npos) {
    mantissa = text.substr(0, e1);
    std::string_view exp = text.substr(e1 + 1);
    if (exp.find_first_of("eE") != std::string_view::npos) return std::nullopt;
    std::string_view digits = exp;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    if (digits.size() > 15) return std::nullopt;  // shift overflow
    exponent = std::stoll(std::string(digits));
    if (exp[0] == '-') exponent = -exponent;
  }
  std::string digits;
  long long fractionDigits = 0;
  const std::size_t dot = mantissa.find('.');
  if (dot != std::string_view::npos) {
    if (mantissa.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    digits = std::string(mantissa.substr(0, dot)) + std::string(mantissa.substr(dot + 1));
    fractionDigits = static_cast<long long>(mantissa.size() - dot - 1);
  } else {
    digits = std::string(mantissa);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros are stripped, so the 19-digit bound counts significant digits; all zeros, as in
  // "-0.00", give 0.
  std::size_t nz = 0;
  while (nz < digits.size() && digits[nz] == '0') ++nz;
  digits.erase(0, nz);
  if (digits.empty()) return 0;
  const long long shift = exponent - fractionDigits;
  if (shift >= 0) {
    if (shift > 19 || static_cast<long long>(digits.size()) + shift > 19) return std::nullopt;
    digits.append(static_cast<std::size_t>(shift), '0');
  } else {
    const std::size_t drop = static_cast<std::size_t>(-shift);
    // When every significant digit would fall below the decimal point, the value is a non-zero
    // fraction such as "0.5".
    if (digits.size() <= drop) return std::nullopt;
    for (std::size_t i = digits.size() - drop; i < digits.size(); ++i)
      if (digits[i] != '0') return std::nullopt;
    digits.resize(digits.size() - drop);
  }
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t out = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

JSONValue ToolArgumentNormalization::normalize(const JSONValue& value, const std::optional<json::Value>& schemaIn,
                                               int depth) {
  // Numbers, booleans and null already have a non-string kind and are never converted.
  if (!value.isString() && !value.isArray() && !value.isObject()) return value;
  const std::optional<json::Value> schema =
      (schemaIn && schemaIn->isObject()) ? schemaIn : std::optional<json::Value>();
  if (schema && !schema->empty()) {
    const auto type = schema->find("type");
    if (type && type->isString() && type->stringValue() == "string") return value;
  }
  if (!schema || depth > kMaxDepth) return value;
  const auto declared = declaredTypes(*schema, depth);
  if (!declared) return value;
  // Example: ["number", "null"] declares 4|2|64; dropping null and then integer leaves 4, a single
  // kind. A declared string keeps the value, and two kinds, such as integer|boolean (2|8), fail
  // the power-of-two test and are left alone.
  unsigned nonNull = *declared & ~static_cast<unsigned>(tNull);
  if (nonNull & tNumber) nonNull &= ~static_cast<unsigned>(tInteger);
  if (*declared & tString) return value;
  if (nonNull != 0 && (nonNull & (nonNull - 1)) != 0) return value;

  if (value.isString()) {
    const std::string_view trimmed = detail::trim(value.stringValue());
    // Null words are compared case-insensitively after trimming, and convert only when the schema
    // allows null.
    if (*declared & tNull) {
      const std::string lower = detail::lowercased(trimmed);
      if (lower == "null" || lower == "none" || lower == "nil") return JSONValue();
    }
    if (nonNull == 0) return value;
    if (nonNull == tInteger || nonNull == tNumber) {
      auto n = number(trimmed, nonNull == tInteger);
      return n ? *n : value;
    }
    if (nonNull == tBoolean) {
      const std::string lower = detail::lowercased(trimmed);
      if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return JSONValue::boolean(true);
      if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return JSONValue::boolean(false);
      return value;
    }
    // object or array
    std::optional<JSONValue> parsed;
    // Strict JSON without a byte-order mark is tried first; a parse exception only means "not
    // JSON" here, and the Python literal parser gets the text next.
    try {
      json::ParseOptions strict;
      strict.byteOrderMark = false;
      parsed = JSONValue::from(json::parse(trimmed, strict));
    } catch (const std::exception&) {
    }
    if (!parsed) {
      if (auto literal = PythonLiteralParser::parse(trimmed)) parsed = JSONValue::from(*literal);
    }
    if (!parsed) return value;
    // The parsed container is normalized against the same schema so its members convert too; a
    // kind other than the declared one leaves the original string.
    if ((parsed->isArray() && nonNull == tArray) || (parsed->isObject() && nonNull == tObject))
      return normalizeContainer(*parsed, *schema, depth);
    return value;
  }
  return normalizeContainer(value, *schema, depth);
}

// Only top-level arguments with a declared property schema are examined, and additionalProperties
// is not consulted at this level. An absent tool list, an empty argument object or a schema
// without object "properties" return the call as given.
ToolCall ToolArgumentNormalization::normalize(const ToolCall& call, const ToolSpecs& tools) {
  if (call.function.arguments.empty() || !tools) return call;
  const auto schema = ToolSchemaValidator::rawParametersSchema(call.function.name, *tools);
  if (!schema || !schema->isObject() || schema->empty()) return call;
  const auto properties = objectEntry(*schema, "properties");
  if (!properties) return call;
  std::optional<JSONObject> changed;
  for (const auto& [k, v] : call.function.arguments) {
    JSONValue n = normalize(v, objectEntry(*properties, k), 0);
    if (!(n == v)) {
      if (!changed) changed = call.function.arguments;
      (*changed)[k] = std::move(n);
    }
  }
  if (!changed) return call;
  return ToolCall(ToolCall::Function(call.function.name, std::move(*changed)), call.id);
}

}  // namespace orvane
