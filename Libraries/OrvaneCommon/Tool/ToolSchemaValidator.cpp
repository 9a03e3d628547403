/*
 * Checks a tool call's arguments against a supported subset of JSON Schema and returns one of
 * three results: valid, invalid with path-tagged violations, or unknown when the schema uses
 * something the checker cannot decide. check recurses through the schema. Boolean schemas decide
 * at once, while object schemas are read keyword by keyword through Reading helpers that separate
 * absent, malformed and usable values. Per-kind checkers and the combinators each fill an
 * Accumulator, and merging gives any violation priority over unknown and unknown priority over
 * valid. Equality for const, enum and uniqueItems goes through Comparable, a normalised copy of
 * either JSON representation. Paths start at "arguments" and grow with .name, ["key"] or [index].
 */
#include "Libraries/OrvaneCommon/Tool/ToolSchemaValidator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Platform/JSON/Writer.h"
#include "Platform/Text/Unicode.h"

namespace orvane {
namespace json = platform::json;
using Result = ToolSchemaValidator::Result;
using Violation = ToolSchemaValidator::Violation;

namespace {

// Recursion cap: check returns unknown rather than descending past 64 nested schema levels.
constexpr int kMaxDepth = 64;

// Only these type names are accepted; declaredTypes treats any other name as malformed.
bool isSupportedType(std::string_view t) {
  static constexpr std::string_view types[] = {"null", "boolean", "string", "object", "array", "number", "integer"};
  return std::find(std::begin(types), std::end(types), t) != std::end(types);
}
// These are the keywords the checker acts on. check marks the result unknown when a schema holds a
// key that is not in this list, not an annotation, and not prefixed "x-".
bool isSupportedKeyword(std::string_view k) {
  static constexpr std::string_view keys[] = {
      "type",      "properties", "required",  "additionalProperties", "items",           "minItems", "maxItems",
      "uniqueItems", "minLength", "maxLength", "minimum",             "maximum",         "exclusiveMinimum",
      "exclusiveMaximum", "enum", "const",     "anyOf",                "oneOf",           "allOf"};
  return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}
// These keys carry no constraint and are ignored without affecting the result. $defs is listed,
// but any $ref makes check return unknown, so definitions are never followed.
bool isAnnotationKeyword(std::string_view k) {
  static constexpr std::string_view keys[] = {
      "$schema", "$id",        "$anchor",  "$dynamicAnchor", "$comment",        "$defs",
      "definitions", "title",  "description", "default",     "examples",        "deprecated",
      "readOnly", "writeOnly", "contentEncoding", "contentMediaType", "contentSchema"};
  return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}

// Numbers compare as 80-bit extended values: every int64 and every double is
// exact there, so equal numbers compare equal whatever their source.
using Decimal = long double;

// Returns nothing for a non-number or a non-finite double, so NaN and infinities make every
// comparison that needs them undecidable.
std::optional<Decimal> decimalOf(const JSONValue& v) {
  if (v.isInt()) return static_cast<Decimal>(v.intValue());
  if (v.isDouble() && std::isfinite(v.doubleValue())) return static_cast<Decimal>(v.doubleValue());
  return std::nullopt;
}

// The same conversion for a schema value, using the platform JSON type's accessors.
std::optional<Decimal> decimalOf(const json::Value& v) {
  if (v.isInteger()) return static_cast<Decimal>(v.integerValue());
  if (v.isFloating() && std::isfinite(v.floatingValue())) return static_cast<Decimal>(v.floatingValue());
  return std::nullopt;
}

// ---- comparable forms ----

struct Comparable {
  // Kind defaults to null, so a default-constructed Comparable stands for JSON null.
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object } kind = Kind::null;
  bool b = false;
  Decimal n = 0;
  std::string s;
  std::vector<Comparable> elements;
  std::vector<std::pair<std::string, Comparable>> members;  // sorted by key

  // Numbers compare by widened value, so integer 1 equals double 1.0. Strings use
  // stringsEquivalent rather than byte equality. Object members compare pairwise in key order, so
  // the key order in the source text does not matter.
  friend bool operator==(const Comparable& a, const Comparable& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::null:
        return true;
      case Kind::boolean:
        return a.b == b.b;
      case Kind::number:
        return a.n == b.n;
      case Kind::string:
        return stringsEquivalent(a.s, b.s);
      case Kind::array:
        return a.elements == b.elements;
      case Kind::object:
        if (a.members.size() != b.members.size()) return false;
        for (std::size_t i = 0; i < a.members.size(); ++i)
          if (a.members[i].first != b.members[i].first || !(a.members[i].second == b.members[i].second))
            return false;
        return true;
    }
    return false;
  }

  // Must agree with operator==. Numbers hash through their double form, so 1 and 1.0 hash alike,
  // and -0.0 is folded to 0.0 because the two compare equal.
  std::size_t hash() const {
    std::size_t h = static_cast<std::size_t>(kind) * 0x9e3779b97f4a7c15ULL;
    // Each step XORs and then multiplies, so order matters: [1,2] and [2,1] hash differently, in
    // line with element-wise array equality.
    auto mixIn = [&](std::size_t v) { h = (h ^ v) * 0xff51afd7ed558ccdULL; };
    switch (kind) {
      case Kind::null:
        break;
      case Kind::boolean:
        mixIn(b);
        break;
      case Kind::number: {
        const double d = static_cast<double>(n);
        mixIn(std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d));
        break;
      }
      case Kind::string:
        mixIn(hashString(s));
        break;
      case Kind::array:
        for (const auto& e : elements) mixIn(e.hash());
        break;
      case Kind::object:
        for (const auto& [k, v] : members) {
          mixIn(std::hash<std::string>()(k));
          mixIn(v.hash());
        }
        break;
    }
    return h;
  }
};

struct ComparableHash {
  std::size_t operator()(const Comparable& c) const { return c.hash(); }
};

// Returns nothing if any nested number is non-finite, which makes the whole value undecidable.
std::optional<Comparable> comparable(const JSONValue& v) {
  Comparable c;
  switch (v.kind()) {
    case JSONValue::Kind::null:
      return c;
    case JSONValue::Kind::boolean:
      c.kind = Comparable::Kind::boolean;
      c.b = v.boolValue();
      return c;
    case JSONValue::Kind::integer:
    case JSONValue::Kind::floating: {
      const auto d = decimalOf(v);
      if (!d) return std::nullopt;
      c.kind = Comparable::Kind::number;
      c.n = *d;
      return c;
    }
    case JSONValue::Kind::string:
      c.kind = Comparable::Kind::string;
      c.s = v.stringValue();
      return c;
    case JSONValue::Kind::array:
      c.kind = Comparable::Kind::array;
      for (const auto& e : v.arrayValue()) {
        auto ce = comparable(e);
        if (!ce) return std::nullopt;
        c.elements.push_back(std::move(*ce));
      }
      return c;
    case JSONValue::Kind::object:
      c.kind = Comparable::Kind::object;
      // No sort here: JSONObject iterates in ascending key order, which matches the sorted layout
      // of the json::Value form below, so the two forms compare member by member.
      for (const auto& [k, e] : v.objectValue()) {
        auto ce = comparable(e);
        if (!ce) return std::nullopt;
        c.members.emplace_back(k, std::move(*ce));
      }
      return c;
  }
  return std::nullopt;
}

std::optional<Comparable> comparable(const json::Value& v) {
  Comparable c;
  switch (v.type()) {
    case json::Type::null:
      return c;
    case json::Type::boolean:
      c.kind = Comparable::Kind::boolean;
      c.b = v.boolValue();
      return c;
    case json::Type::integer:
    case json::Type::floating: {
      const auto d = decimalOf(v);
      if (!d) return std::nullopt;
      c.kind = Comparable::Kind::number;
      c.n = *d;
      return c;
    }
    case json::Type::string:
      c.kind = Comparable::Kind::string;
      c.s = v.stringValue();
      return c;
    case json::Type::array: {
      bool ok = true;
      c.kind = Comparable::Kind::array;
      // After the first undecidable element, ok turns every later callback into a no-op, and the
      // whole value is then reported as nothing.
      v.forEachElement([&](const json::Value& e) {
        if (!ok) return;
        auto ce = comparable(e);
        if (!ce) ok = false;
        else c.elements.push_back(std::move(*ce));
      });
      if (!ok) return std::nullopt;
      return c;
    }
    case json::Type::object: {
      bool ok = true;
      c.kind = Comparable::Kind::object;
      v.forEachMember([&](std::string_view k, const json::Value& e) {
        if (!ok) return;
        auto ce = comparable(e);
        if (!ce) ok = false;
        else c.members.emplace_back(std::string(k), std::move(*ce));
      });
      if (!ok) return std::nullopt;
      // Sorting by key gives the same member layout as the JSONValue form, so equality and hashing
      // line up across the two sources.
      std::sort(c.members.begin(), c.members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      return c;
    }
  }
  return std::nullopt;
}

// ---- results ----

struct Accumulator {
  // result() reports invalid whenever any violation was collected, even if unknown is also set;
  // otherwise it reports unknown if the flag is set, and valid if not.
  std::vector<Violation> violations;
  bool unknown = false;

  // A merged unknown only sets the flag, a merged invalid moves its violations in, and a merged
  // valid adds nothing.
  void merge(Result r) {
    if (r.isUnknown()) unknown = true;
    else if (r.isInvalid())
      for (auto& v : r.violations) violations.push_back(std::move(v));
  }
  void add(std::string path, std::string requirement) {
    violations.push_back({std::move(path), std::move(requirement)});
  }
  Result result() {
    if (!violations.empty()) return Result::invalid(std::move(violations));
    return unknown ? Result::unknown() : Result::valid();
  }
};

// ---- paths ----

bool isIdentifierKey(std::string_view key) {
  // A key must start with a letter, mark or underscore, then continue with letters, marks, numbers
  // or underscores to print as .key. For example, "user_id" gives arguments.user_id, while "2fa"
  // or "a-b" fall back to the bracketed literal form.
  if (key.empty() || !platform::isValidUtf8(key)) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < key.size()) {
    const char32_t c = platform::nextScalar(key, pos);
    const bool letter = platform::isLetter(c) || platform::isMark(c);
    if (first) {
      if (!letter && c != U'_') return false;
      first = false;
    } else if (!letter && !platform::isNumber(c) && c != U'_') {
      return false;
    }
  }
  return true;
}

std::string childPath(const std::string& parent, std::string_view key) {
  if (isIdentifierKey(key)) return parent + "." + std::string(key);
  // A key that is not valid UTF-8 gets a fixed placeholder instead of being written into the path.
  if (!platform::isValidUtf8(key)) return parent + "[<unrepresentable key>]";
  return parent + "[" + detail::jsonStringLiteral(key) + "]";
}

std::string indexPath(const std::string& parent, std::size_t i) { return parent + "[" + std::to_string(i) + "]"; }

// ---- keyword readers ----

template <typename T>
struct Reading {
  // absent means no constraint. malformed means the keyword cannot be applied, and callers turn
  // that into unknown. value holds the parsed result.
  enum class State : std::uint8_t { absent, malformed, value } state = State::absent;
  T value{};
  bool absent() const { return state == State::absent; }
  bool malformed() const { return state == State::malformed; }
  bool has() const { return state == State::value; }
  static Reading bad() { return {State::malformed, {}}; }
  static Reading of(T v) { return {State::value, std::move(v)}; }
};

// Accepts an integer of 0 or more, or a double with no fraction within the bound checked below.
// For example, 3.0 reads as 3, while 3.5, -1 and 1e19 are malformed.
Reading<std::uint64_t> nonNegativeInteger(const std::optional<json::Value>& v) {
  if (!v) return {};
  if (v->isInteger()) {
    if (v->integerValue() < 0) return Reading<std::uint64_t>::bad();
    return Reading<std::uint64_t>::of(static_cast<std::uint64_t>(v->integerValue()));
  }
  if (v->isFloating()) {
    const double d = v->floatingValue();
    if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d >= 9223372036854775808.0)
      return Reading<std::uint64_t>::bad();
    return Reading<std::uint64_t>::of(static_cast<std::uint64_t>(d));
  }
  return Reading<std::uint64_t>::bad();
}

// text keeps the bound as written for messages: an integer bound prints through to_string, a
// floating one through plainDecimal.
struct Bound {
  Decimal value = 0;
  std::string text;
};

Reading<Bound> numericKeyword(const std::optional<json::Value>& v) {
  if (!v) return {};
  const auto d = decimalOf(*v);
  if (!d) return Reading<Bound>::bad();
  return Reading<Bound>::of(
      {*d, v->isInteger() ? std::to_string(v->integerValue()) : detail::plainDecimal(v->floatingValue())});
}

// exclusiveMinimum and exclusiveMaximum may be a boolean flag that makes minimum or maximum
// strict, or a number that is itself a strict bound. isFlag tells which form was read.
struct Exclusive {
  bool isFlag = false;
  bool flag = false;
  Bound bound;
};

Reading<Exclusive> exclusiveBound(const std::optional<json::Value>& v) {
  if (!v) return {};
  if (v->isBool()) return Reading<Exclusive>::of({true, v->boolValue(), {}});
  const auto n = numericKeyword(v);
  if (!n.has()) return Reading<Exclusive>::bad();
  return Reading<Exclusive>::of({false, false, n.value});
}

Reading<bool> booleanKeyword(const std::optional<json::Value>& v) {
  if (!v) return {};
  if (!v->isBool()) return Reading<bool>::bad();
  return Reading<bool>::of(v->boolValue());
}

// Used for required. Any non-string entry, or two entries that stringsEquivalent treats as equal,
// makes the whole list malformed. The duplicate test compares each entry against all earlier ones.
Reading<std::vector<std::string>> stringArray(const std::optional<json::Value>& v) {
  using R = Reading<std::vector<std::string>>;
  if (!v) return {};
  if (!v->isArray()) return R::bad();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json::Value e = v->at(i);
    if (!e.isString()) return R::bad();
    std::string s(e.stringValue());
    for (const auto& n : names)
      if (stringsEquivalent(n, s)) return R::bad();
    names.push_back(std::move(s));
  }
  return R::of(std::move(names));
}

Reading<json::Value> schemaArray(const std::optional<json::Value>& v) {
  if (!v) return {};
  // An empty array is malformed, so allOf: [] makes the result unknown rather than trivially
  // valid.
  if (!v->isArray() || v->empty()) return Reading<json::Value>::bad();
  return Reading<json::Value>::of(*v);
}

// For example, plural(1, " item", " items") gives "1 item" and plural(3, ...) gives "3 items".
std::string plural(std::uint64_t k, std::string_view one, std::string_view many) {
  return std::to_string(k) + std::string(k == 1 ? one : many);
}

// ---- the driver ----

Result check(const JSONValue& value, const json::Value& schema, const std::string& path, int depth);

// An integer satisfies "number". A double satisfies "integer" only when it is finite with no
// fraction, so 2.0 passes type integer and 2.5 does not.
bool matchesType(const JSONValue& v, std::string_view type) {
  switch (v.kind()) {
    case JSONValue::Kind::null:
      return type == "null";
    case JSONValue::Kind::boolean:
      return type == "boolean";
    case JSONValue::Kind::integer:
      return type == "integer" || type == "number";
    case JSONValue::Kind::floating:
      if (type == "number") return true;
      return type == "integer" && std::isfinite(v.doubleValue()) && v.doubleValue() == std::trunc(v.doubleValue());
    case JSONValue::Kind::string:
      return type == "string";
    case JSONValue::Kind::array:
      return type == "array";
    case JSONValue::Kind::object:
      return type == "object";
  }
  return false;
}

// Picks "a" or "an" from the first letter, giving "must be an object" and "must be a string".
// Several types are listed comma-separated in their declared order.
std::string typeRequirement(const std::vector<std::string>& types) {
  if (types.size() == 1) {
    if (types[0] == "null") return "must be null";
    const char c = types[0].empty() ? 'x' : types[0][0];
    const bool vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
    return std::string("must be ") + (vowel ? "an " : "a ") + types[0];
  }
  std::string s = "must be one of these types: ";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) s += ", ";
    s += types[i];
  }
  return s;
}

// Absent: no constraint; malformed sets the flag.
Reading<std::vector<std::string>> declaredTypes(const std::optional<json::Value>& t) {
  using R = Reading<std::vector<std::string>>;
  if (!t) return {};
  std::vector<std::string> types;
  if (t->isString()) {
    types.emplace_back(t->stringValue());
  } else if (t->isArray() && !t->empty()) {
    for (std::size_t i = 0; i < t->size(); ++i) {
      const json::Value e = t->at(i);
      if (!e.isString()) return R::bad();
      types.emplace_back(e.stringValue());
    }
  } else {
    return R::bad();
  }
  // Unsupported names and repeats such as ["string","string"] both make the list malformed. check
  // then marks the result unknown instead of enforcing part of the list.
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (!isSupportedType(types[i])) return R::bad();
    for (std::size_t j = 0; j < i; ++j)
      if (types[j] == types[i]) return R::bad();
  }
  return R::of(std::move(types));
}

Result checkNumber(const JSONValue& v, const json::Value& schema, const std::string& path) {
  const auto n = decimalOf(v);
  // A non-finite double cannot be compared to any bound, so the result is unknown.
  if (!n) return Result::unknown();
  Accumulator acc;
  const auto minimum = numericKeyword(schema.find("minimum"));
  const auto maximum = numericKeyword(schema.find("maximum"));
  const auto exMin = exclusiveBound(schema.find("exclusiveMinimum"));
  const auto exMax = exclusiveBound(schema.find("exclusiveMaximum"));
  if (minimum.malformed() || maximum.malformed() || exMin.malformed() || exMax.malformed()) acc.unknown = true;
  // A true boolean flag makes the matching bound strict. With minimum 5 and exclusiveMinimum true,
  // 5 fails with "must be greater than 5" and 6 passes. A true flag with no bound beside it cannot
  // be applied and gives unknown.
  const bool minFlag = exMin.has() && exMin.value.isFlag && exMin.value.flag;
  const bool maxFlag = exMax.has() && exMax.value.isFlag && exMax.value.flag;
  if (minimum.has()) {
    if (*n < minimum.value.value || (minFlag && *n == minimum.value.value))
      acc.add(path, (minFlag ? "must be greater than " : "must be at least ") + minimum.value.text);
  } else if (minFlag) {
    acc.unknown = true;
  }
  // A numeric exclusive bound stands alone and is checked in addition to any minimum, so both can
  // report a violation for the same value.
  if (exMin.has() && !exMin.value.isFlag && !(exMin.value.bound.value < *n))
    acc.add(path, "must be greater than " + exMin.value.bound.text);
  if (maximum.has()) {
    if (*n > maximum.value.value || (maxFlag && *n == maximum.value.value))
      acc.add(path, (maxFlag ? "must be less than " : "must be at most ") + maximum.value.text);
  } else if (maxFlag) {
    acc.unknown = true;
  }
  if (exMax.has() && !exMax.value.isFlag && !(*n < exMax.value.bound.value))
    acc.add(path, "must be less than " + exMax.value.bound.text);
  return acc.result();
}

Result checkString(const std::string& s, const json::Value& schema, const std::string& path) {
  Accumulator acc;
  // Length counts Unicode scalars rather than bytes, so "é" counts as 1 although UTF-8 stores it
  // in 2 bytes.
  const std::size_t length = platform::scalarCount(s);
  const auto minLength = nonNegativeInteger(schema.find("minLength"));
  if (minLength.malformed()) acc.unknown = true;
  else if (minLength.has() && length < minLength.value)
    acc.add(path, "must have at least " + plural(minLength.value, " character", " characters"));
  const auto maxLength = nonNegativeInteger(schema.find("maxLength"));
  if (maxLength.malformed()) acc.unknown = true;
  else if (maxLength.has() && length > maxLength.value)
    acc.add(path, "must have at most " + plural(maxLength.value, " character", " characters"));
  return acc.result();
}

Result checkArray(const JSONArray& a, const json::Value& schema, const std::string& path, int depth) {
  Accumulator acc;
  const std::uint64_t n = a.size();
  const auto minItems = nonNegativeInteger(schema.find("minItems"));
  if (minItems.malformed()) acc.unknown = true;
  else if (minItems.has() && minItems.value > n)
    acc.add(path, "must have at least " + plural(minItems.value, " item", " items"));
  const auto maxItems = nonNegativeInteger(schema.find("maxItems"));
  if (maxItems.malformed()) acc.unknown = true;
  else if (maxItems.has() && maxItems.value < n)
    acc.add(path, "must have at most " + plural(maxItems.value, " item", " items"));
  const auto unique = booleanKeyword(schema.find("uniqueItems"));
  if (unique.malformed()) {
    acc.unknown = true;
  } else if (unique.has() && unique.value) {
    // Duplicates are found through Comparable equality, so [1, 1.0] counts as a duplicate. The
    // scan stops at the first duplicate or the first undecidable element.
    std::unordered_set<Comparable, ComparableHash> seen;
    for (const auto& e : a) {
      auto c = comparable(e);
      if (!c) {
        acc.unknown = true;
        break;
      }
      if (!seen.insert(std::move(*c)).second) {
        acc.add(path, "must not contain duplicate items");
        break;
      }
    }
  }
  if (const auto items = schema.find("items")) {
    // Tuple-style validation (prefixItems, or items as an array) only marks the result unknown,
    // and no item is checked. An items value that is neither boolean nor object returns at once.
    if (schema.contains("prefixItems") || items->isArray()) {
      acc.unknown = true;
    } else if (!items->isBool() && !items->isObject()) {
      acc.unknown = true;
      return acc.result();
    } else {
      for (std::size_t i = 0; i < a.size(); ++i) acc.merge(check(a[i], *items, indexPath(path, i), depth + 1));
    }
  }
  return acc.result();
}

Result checkObject(const JSONObject& o, const json::Value& schema, const std::string& path, int depth) {
  Accumulator acc;
  auto required = stringArray(schema.find("required"));
  if (required.malformed()) {
    acc.unknown = true;
  } else if (required.has()) {
    // Sorting makes missing-property violations come out in name order, whatever the order in the
    // schema.
    std::sort(required.value.begin(), required.value.end());
    for (const auto& name : required.value)
      if (o.find(name) == o.end()) acc.add(childPath(path, name), "is required");
  }
  const auto properties = schema.find("properties");
  // A non-object properties value returns early, which also skips the additionalProperties pass
  // below.
  if (properties && !properties->isObject()) {
    acc.unknown = true;
    return acc.result();
  }
  if (properties) {
    std::vector<std::pair<std::string_view, json::Value>> props;
    properties->forEachMember([&](std::string_view k, const json::Value& s) {
      // A non-schema subschema marks the result unknown but is still passed to check, which
      // returns unknown for it as well.
      if (!s.isBool() && !s.isObject()) acc.unknown = true;
      props.emplace_back(k, s);
    });
    // Sorting by name keeps the order of nested violations stable.
    std::sort(props.begin(), props.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [name, s] : props)
      if (auto it = o.find(name); it != o.end()) acc.merge(check(it->second, s, childPath(path, name), depth + 1));
  }
  if (const auto additional = schema.find("additionalProperties")) {
    if (!additional->isBool() && !additional->isObject()) return acc.result();
    // When patternProperties is present, which check already marks unknown as an unsupported
    // keyword, the pass over extra keys is skipped.
    if (schema.contains("patternProperties")) return acc.result();
    for (const auto& [name, member] : o) {  // JSONObject iterates in ascending key order
      // Keys declared in properties are exempt here whether or not their own subschema passed.
      if (properties && properties->contains(name)) continue;
      if (additional->isBool()) {
        if (!additional->boolValue()) acc.add(childPath(path, name), "is not a declared property");
      } else {
        acc.merge(check(member, *additional, childPath(path, name), depth + 1));
      }
    }
  }
  return acc.result();
}

Result checkCombinators(const JSONValue& v, const json::Value& schema, const std::string& path, int depth) {
  Accumulator acc;
  const auto allOf = schemaArray(schema.find("allOf"));
  if (allOf.malformed()) acc.unknown = true;
  else if (allOf.has())
    for (std::size_t i = 0; i < allOf.value.size(); ++i) acc.merge(check(v, allOf.value.at(i), path, depth + 1));
  const auto anyOf = schemaArray(schema.find("anyOf"));
  if (anyOf.malformed()) {
    acc.unknown = true;
  } else if (anyOf.has()) {
    bool anyValid = false, anyUnknown = false;
    for (std::size_t i = 0; i < anyOf.value.size(); ++i) {
      const Result r = check(v, anyOf.value.at(i), path, depth + 1);
      anyValid |= r.isValid();
      anyUnknown |= r.isUnknown();
    }
    // anyOf fails only when no branch is valid and none is unknown; a mix of invalid and unknown
    // branches gives unknown. Branch violations are dropped in favour of one summary message.
    if (!anyValid) {
      if (anyUnknown) acc.unknown = true;
      else acc.add(path, "must satisfy at least one of the allowed schemas");
    }
  }
  const auto oneOf = schemaArray(schema.find("oneOf"));
  if (oneOf.malformed()) {
    acc.unknown = true;
  } else if (oneOf.has()) {
    int valid = 0;
    bool anyUnknown = false;
    for (std::size_t i = 0; i < oneOf.value.size(); ++i) {
      const Result r = check(v, oneOf.value.at(i), path, depth + 1);
      valid += r.isValid();
      anyUnknown |= r.isUnknown();
    }
    // Two valid branches fail outright, because an unknown branch can only add matches. With at
    // most one valid branch and any unknown branch the result is unknown, since the unknown branch
    // might be a second match or the only one.
    if (valid > 1) acc.add(path, "must satisfy exactly one of the allowed schemas");
    else if (anyUnknown) acc.unknown = true;
    else if (valid == 0) acc.add(path, "must satisfy exactly one of the allowed schemas");
  }
  return acc.result();
}

Result check(const JSONValue& value, const json::Value& schema, const std::string& path, int depth) {
  // Past the depth cap the subschema is left undecided rather than recursed into.
  if (depth > kMaxDepth) return Result::unknown();
  // true accepts anything, and false rejects with "is not permitted" at this path.
  if (schema.isBool()) {
    if (schema.boolValue()) return Result::valid();
    return Result::invalid({{path, "is not permitted"}});
  }
  if (!schema.isObject()) return Result::unknown();
  // References are not resolved; any $ref-style key makes this whole subschema unknown.
  if (schema.contains("$ref") || schema.contains("$dynamicRef") || schema.contains("$recursiveRef"))
    return Result::unknown();
  Accumulator acc;
  // An unrecognised keyword does not stop checking; it only sets unknown. This means valid is
  // never reported while some constraint was ignored.
  schema.forEachMember([&](std::string_view key, const json::Value&) {
    if (!isSupportedKeyword(key) && !isAnnotationKeyword(key) && key.substr(0, 2) != "x-") acc.unknown = true;
  });
  const auto types = declaredTypes(schema.find("type"));
  if (types.malformed()) {
    acc.unknown = true;
  } else if (types.has()) {
    bool any = false;
    for (const auto& t : types.value) any |= matchesType(value, t);
    // A type mismatch returns at once with only that violation, so no keyword messages pile up
    // about a value of the wrong kind.
    if (!any) return Result::invalid({{path, typeRequirement(types.value)}});
  }
  if (const auto constant = schema.find("const")) {
    const auto a = comparable(value);
    const auto b = comparable(*constant);
    if (!a || !b) acc.unknown = true;
    else if (!(*a == *b)) acc.add(path, "must equal the declared constant");
  }
  if (const auto enumeration = schema.find("enum")) {
    if (!enumeration->isArray() || enumeration->empty()) {
      acc.unknown = true;
    } else {
      const auto a = comparable(value);
      std::unordered_set<Comparable, ComparableHash> elements;
      bool undecidable = !a;
      // Duplicate enum entries or non-finite numbers make the enum undecidable. Otherwise
      // membership is a set lookup by Comparable equality, so enum [1] accepts 1.0.
      for (std::size_t i = 0; i < enumeration->size() && !undecidable; ++i) {
        auto c = comparable(enumeration->at(i));
        if (!c || !elements.insert(std::move(*c)).second) undecidable = true;
      }
      if (undecidable) {
        acc.unknown = true;
      } else if (!elements.count(*a)) {
        acc.add(path, "must be one of the allowed values");
      }
    }
  }
  // Only the keywords for the value's kind are checked, so minLength on an integer is ignored.
  // Null and boolean values get no kind-specific check.
  switch (value.kind()) {
    case JSONValue::Kind::integer:
    case JSONValue::Kind::floating:
      acc.merge(checkNumber(value, schema, path));
      break;
    case JSONValue::Kind::string:
      acc.merge(checkString(value.stringValue(), schema, path));
      break;
    case JSONValue::Kind::array:
      acc.merge(checkArray(value.arrayValue(), schema, path, depth));
      break;
    case JSONValue::Kind::object:
      acc.merge(checkObject(value.objectValue(), schema, path, depth));
      break;
    default:
      break;
  }
  // Combinators run for every kind and run last, so their violations follow the others.
  acc.merge(checkCombinators(value, schema, path, depth));
  return acc.result();
}

}  // namespace

Result ToolSchemaValidator::validate(const JSONObject& arguments, std::string_view toolName, const ToolSpecs& tools) {
  // A missing tool list or a tool without parameters imposes no constraint. A parameters value
  // that is not an object still reaches check, where a boolean decides the result and anything
  // else gives unknown.
  if (!tools) return Result::valid();
  const auto schema = rawParametersSchema(toolName, *tools);
  if (!schema) return Result::valid();
  return check(JSONValue(arguments), *schema, "arguments", 0);
}

Result ToolSchemaValidator::validate(const JSONObject& arguments, const std::optional<json::Value>& schema) {
  if (!schema) return Result::valid();
  return check(JSONValue(arguments), *schema, "arguments", 0);
}

// Validates any value from a caller-chosen root path instead of "arguments".
Result ToolSchemaValidator::validate(const JSONValue& value, const json::Value& schema, std::string_view path) {
  return check(value, schema, std::string(path), 0);
}

std::optional<json::Value> ToolSchemaValidator::rawParametersSchema(std::string_view toolName,
                                                                    std::span<const ToolSpec> tools) {
  // Accepts both the wrapped form {function: {name, parameters}} and the flat form {name,
  // parameters}. A spec with a function object is judged only by that object, and the first match
  // wins.
  for (const auto& spec : tools) {
    if (const auto function = spec.find("function"); function && function->isObject()) {
      const auto name = function->find("name");
      if (name && name->isString() && stringsEquivalent(name->stringValue(), toolName)) return function->find("parameters");
      continue;
    }
    const auto name = spec.find("name");
    if (name && name->isString() && stringsEquivalent(name->stringValue(), toolName)) return spec.find("parameters");
  }
  return std::nullopt;
}

std::optional<json::Value> ToolSchemaValidator::parametersSchema(std::string_view toolName,
                                                                 std::span<const ToolSpec> tools) {
  auto raw = rawParametersSchema(toolName, tools);
  // Unlike the raw lookup, this drops a parameters value that is not an object, such as true.
  if (raw && raw->isObject()) return raw;
  return std::nullopt;
}

std::string ToolSchemaValidator::describe(const std::vector<Violation>& violations, int limit) {
  if (violations.empty()) return {};
  // A limit below 1 gives only a count, for example "3 schema violations". Otherwise the first
  // limit descriptions are joined with "; " and the rest are summed up; limit 2 with 5 violations
  // gives "a; b; and 3 more".
  if (limit < 1) return std::to_string(violations.size()) + " schema violations";
  std::string text;
  const std::size_t shown = std::min<std::size_t>(violations.size(), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) text += "; ";
    text += violations[i].description();
  }
  if (violations.size() > shown) text += "; and " + std::to_string(violations.size() - shown) + " more";
  // At most 512 scalars, the last an ellipsis.
  if (text.size() > 512 && platform::scalarCount(text) > 512) {
    std::size_t pos = 0;
    for (int i = 0; i < 511; ++i) platform::nextScalar(text, pos);
    text.resize(pos);
    text += "\xE2\x80\xA6";
  }
  return text;
}

}  // namespace orvane
