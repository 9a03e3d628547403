/*
 * Checks ToolSchemaValidator, which judges a JSON value against a JSON Schema. It answers valid,
 * invalid with path-prefixed violation messages, or unknown when the schema holds something it
 * does not decide. A keyword table pairs each schema with a value, an expected kind and the joined
 * messages, and a nesting test pins the depth limit. A lookup test validates call arguments
 * against declared tools, and the last test checks how violation lists are summarised.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Libraries/OrvaneCommon/Tool/ToolSchemaValidator.h"
#include "Platform/JSON/Parser.h"

namespace {
using orvane::JSONArray;
using orvane::JSONObject;
using orvane::JSONValue;
using orvane::ToolSchemaValidator;
namespace json = platform::json;
using Kind = ToolSchemaValidator::Result::Kind;

// Joins the violation descriptions with " | " so that a whole list can be compared with one
// string; a result with no violations gives the empty string.
std::string messages(const ToolSchemaValidator::Result& r) {
  std::string s;
  for (const auto& v : r.violations) s += (s.empty() ? "" : " | ") + v.description();
  return s;
}

struct Case {
  const char* schema;
  JSONValue value;
  Kind kind;
  // Cases that expect no violations leave expected empty.
  const char* expected = "";
};

TEST(ToolSchemaValidator, KeywordTable) {
  // The two strings spell the same letter, one precomposed and one decomposed. const treats the
  // decomposed form as equal to the precomposed schema value, but maxLength counts the extra
  // combining mark, so three decomposed letters exceed a limit of 3.
  const std::string twoDotOne = "\xC3\xA9";  // precomposed e acute
  const std::string decomposed = "e\xCC\x81";
  // Unsupported or ill-formed keywords give unknown: $ref, format on a string, an empty or
  // duplicate type list, unknown type names, a duplicate or empty enum, exclusiveMinimum true
  // without minimum, and bounds that are not numbers. NaN values, negative or fractional lengths,
  // tuple-style items, duplicate required names, properties that is not an object, empty
  // combinators and pattern also give unknown. Numbers compare by value, so 2.0 counts as an
  // integer. Missing property names are reported sorted, and names that are not identifiers use
  // bracket form.
  const std::vector<Case> cases = {
      {"true", 1, Kind::valid},
      {"false", 1, Kind::invalid, "$ is not permitted"},
      {R"({"$ref": "#/x", "type": "string"})", 1, Kind::unknown},
      {R"({"type": "string", "format": "date"})", 1, Kind::invalid, "$ must be a string"},
      {R"({"type": "string", "format": "date"})", "x", Kind::unknown},
      {R"({"type": ["string", "null"]})", 1, Kind::invalid, "$ must be one of these types: string, null"},
      {R"({"type": ["string"]})", 1, Kind::invalid, "$ must be a string"},
      {R"({"type": "integer"})", JSONValue(2.0), Kind::valid},
      {R"({"type": "integer"})", JSONValue(2.5), Kind::invalid, "$ must be an integer"},
      {R"({"type": "number"})", JSONValue(2.5), Kind::valid},
      {R"({"type": "null"})", 0, Kind::invalid, "$ must be null"},
      {R"({"type": "object"})", 0, Kind::invalid, "$ must be an object"},
      {R"({"type": []})", 1, Kind::unknown},
      {R"({"type": ["string", "string"]})", "a", Kind::unknown},
      {R"({"type": "date"})", "a", Kind::unknown},
      {R"({"enum": [1, 2]})", JSONValue(2.0), Kind::valid},
      {R"({"enum": [1, 2]})", 3, Kind::invalid, "$ must be one of the allowed values"},
      {R"({"enum": [1, 1]})", 1, Kind::unknown},
      {R"({"enum": []})", 1, Kind::unknown},
      {R"({"const": true})", 1, Kind::invalid, "$ must equal the declared constant"},
      {R"({"const": 1.0})", 1, Kind::valid},
      {R"({"const": "é"})", JSONValue(decomposed), Kind::valid},
      {R"({"minimum": 0})", -1, Kind::invalid, "$ must be at least 0"},
      {R"({"minimum": 0, "exclusiveMinimum": true})", 0, Kind::invalid, "$ must be greater than 0"},
      {R"({"exclusiveMinimum": 0})", 0, Kind::invalid, "$ must be greater than 0"},
      {R"({"exclusiveMaximum": 10})", 10, Kind::invalid, "$ must be less than 10"},
      {R"({"exclusiveMinimum": true})", 5, Kind::unknown},
      {R"({"exclusiveMinimum": false})", 5, Kind::valid},
      {R"({"maximum": 1.5})", JSONValue(2.0), Kind::invalid, "$ must be at most 1.5"},
      {R"({"maximum": -0.25})", 0, Kind::invalid, "$ must be at most -0.25"},
      {R"({"maximum": 1e20})", JSONValue(1e21), Kind::invalid, "$ must be at most 100000000000000000000"},
      {R"({"minimum": "0"})", 1, Kind::unknown},
      {R"({"minimum": 0})", JSONValue(std::nan("")), Kind::unknown},
      {R"({"minLength": 1})", "", Kind::invalid, "$ must have at least 1 character"},
      {R"({"maxLength": 3})", JSONValue(decomposed + decomposed + decomposed), Kind::invalid,
       "$ must have at most 3 characters"},
      {R"({"maxLength": 3})", JSONValue(twoDotOne + twoDotOne + twoDotOne), Kind::valid},
      {R"({"minLength": 2.0})", "a", Kind::invalid, "$ must have at least 2 characters"},
      {R"({"minLength": -1})", "a", Kind::unknown},
      {R"({"minLength": 1.5})", "a", Kind::unknown},
      {R"({"minLength": true})", "a", Kind::unknown},
      {R"({"uniqueItems": true})", JSONValue(JSONArray{1, JSONValue(1.0)}), Kind::invalid,
       "$ must not contain duplicate items"},
      {R"({"uniqueItems": true})", JSONValue(JSONArray{"a", "a", "a"}), Kind::invalid,
       "$ must not contain duplicate items"},
      {R"({"uniqueItems": 1})", JSONValue(JSONArray{}), Kind::unknown},
      {R"({"minItems": 1})", JSONValue(JSONArray{}), Kind::invalid, "$ must have at least 1 item"},
      {R"({"maxItems": 1})", JSONValue(JSONArray{1, 2}), Kind::invalid, "$ must have at most 1 item"},
      {R"({"items": {"type": "string"}})", JSONValue(JSONArray{"a", 1}), Kind::invalid, "$[1] must be a string"},
      {R"({"items": {"type": "string"}, "prefixItems": []})", JSONValue(JSONArray{1}), Kind::unknown},
      {R"({"items": [{"type": "string"}]})", JSONValue(JSONArray{1}), Kind::unknown},
      {R"({"required": ["b", "a"]})", JSONValue(JSONObject{}), Kind::invalid, "$.a is required | $.b is required"},
      {R"({"required": ["my city", "1st", "a/b"]})", JSONValue(JSONObject{}), Kind::invalid,
       R"($["1st"] is required | $["a\/b"] is required | $["my city"] is required)"},
      {R"({"required": ["a", "a"]})", JSONValue(JSONObject{}), Kind::unknown},
      {R"({"properties": {"a": {}}, "additionalProperties": false})",
       JSONValue(JSONObject{{"a", 1}, {"c", 1}, {"b", 1}}), Kind::invalid,
       "$.b is not a declared property | $.c is not a declared property"},
      {R"({"properties": [], "additionalProperties": false})", JSONValue(JSONObject{{"c", 1}}), Kind::unknown},
      {R"({"properties": {"n": {"type": "integer", "minimum": 3}}})", JSONValue(JSONObject{{"n", 1}}),
       Kind::invalid, "$.n must be at least 3"},
      {R"({"additionalProperties": {"type": "string"}})", JSONValue(JSONObject{{"x", 1}}), Kind::invalid,
       "$.x must be a string"},
      {R"({"anyOf": [true, {"type": "string"}]})", 1, Kind::valid},
      {R"({"anyOf": [{"type": "string"}, {"type": "boolean"}]})", 1, Kind::invalid,
       "$ must satisfy at least one of the allowed schemas"},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", 3, Kind::invalid,
       "$ must satisfy exactly one of the allowed schemas"},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", JSONValue(3.5), Kind::valid},
      {R"({"allOf": [{"minimum": 5}, {"maximum": 1}]})", 3, Kind::invalid, "$ must be at least 5 | $ must be at most 1"},
      {R"({"allOf": []})", 1, Kind::unknown},
      {R"({"anyOf": []})", 1, Kind::unknown},
      {R"({"oneOf": []})", 1, Kind::unknown},
      {R"({"title": "t", "x-extra": 1, "description": "d"})", 1, Kind::valid},
      {R"({"pattern": "a"})", "a", Kind::unknown},
      {R"({"const": 1, "enum": [2], "minimum": 5})", 3, Kind::invalid,
       "$ must equal the declared constant | $ must be one of the allowed values | $ must be at least 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // Each schema string is parsed per case, and the value is checked at the root path $.
    const auto r = ToolSchemaValidator::validate(c.value, json::parse(c.schema));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(messages(r), c.expected);
  }
}

TEST(ToolSchemaValidator, DepthLimitGivesUnknown) {
  // 65 nested levels are checked; the 66th is undecidable.
  auto nested = [](int levels) {
    std::string s;
    // Each level wraps the schema in items and the value in one more array, so the innermost 1
    // meets the string type only when the depth is within the limit.
    for (int i = 0; i < levels; ++i) s += R"({"items": )";
    s += R"({"type": "string"})";
    for (int i = 0; i < levels; ++i) s += "}";
    return s;
  };
  auto value = [](int levels) {
    JSONValue v = 1;
    for (int i = 0; i < levels; ++i) v = JSONValue(JSONArray{v});
    return v;
  };
  // At 64 levels the innermost mismatch is still reached and reported as invalid; one more level
  // gives unknown.
  EXPECT_EQ(ToolSchemaValidator::validate(value(64), json::parse(nested(64))).kind, Kind::invalid);
  EXPECT_EQ(ToolSchemaValidator::validate(value(65), json::parse(nested(65))).kind, Kind::unknown);
}

TEST(ToolSchemaValidator, ToolLookupAndArgumentPaths) {
  // The first entry's top-level name is weather but its function is named other, and the messages
  // show that the second entry's schema is the one applied. flat, declared only at top level with
  // parameters false, rejects any arguments.
  const std::vector<json::Value> tools = {
      json::parse(R"({"name": "weather", "function": {"name": "other", "parameters": false}})"),
      json::parse(R"({"type": "function", "function": {"name": "weather", "parameters":
          {"type": "object", "properties": {"city": {"type": "string"}, "tags": {"items": {"type": "string"}}},
           "required": ["city", "my city"]}}})"),
      json::parse(R"({"name": "flat", "parameters": false})"),
      json::parse(R"({"type": "function", "function": {"name": "free"}})"),
  };
  const JSONObject args{{"tags", JSONValue(JSONArray{1})}};
  const auto r = ToolSchemaValidator::validate(args, "weather", tools);
  EXPECT_EQ(messages(r),
            "arguments.city is required | arguments[\"my city\"] is required | arguments.tags[0] must be a string");
  EXPECT_EQ(ToolSchemaValidator::validate(args, "flat", tools).violations.at(0).description(),
            "arguments is not permitted");
  EXPECT_TRUE(ToolSchemaValidator::validate(args, "free", tools).isValid());
  // An unknown tool name, a missing tool list and an empty one all count as valid.
  EXPECT_TRUE(ToolSchemaValidator::validate(args, "missing", tools).isValid());
  EXPECT_TRUE(ToolSchemaValidator::validate(args, "weather", std::nullopt).isValid());
  EXPECT_TRUE(ToolSchemaValidator::validate(args, "weather", std::span<const json::Value>()).isValid());
}

TEST(ToolSchemaValidator, Describe) {
  std::vector<ToolSchemaValidator::Violation> v;
  for (int i = 0; i < 5; ++i) v.push_back({"arguments.a" + std::to_string(i), "is required"});
  // describe joins at most the given count of descriptions with "; " and adds "and N more" for the
  // rest. A count of 0 or less gives only the total, worded "schema violations" even for one.
  EXPECT_EQ(ToolSchemaValidator::describe({}, 3), "");
  EXPECT_EQ(ToolSchemaValidator::describe(v, 3),
            "arguments.a0 is required; arguments.a1 is required; arguments.a2 is required; and 2 more");
  EXPECT_EQ(ToolSchemaValidator::describe(v, 0), "5 schema violations");
  EXPECT_EQ(ToolSchemaValidator::describe({v[0]}, -1), "1 schema violations");
  EXPECT_EQ(ToolSchemaValidator::describe({v[0]}, 3), "arguments.a0 is required");
  // A 600-character path is cut to 511 bytes and followed by the three-byte UTF-8 ellipsis, giving
  // 514 bytes.
  const std::vector<ToolSchemaValidator::Violation> longOne = {{std::string(600, 'x'), "is required"}};
  const std::string text = ToolSchemaValidator::describe(longOne, 3);
  EXPECT_EQ(text.size(), 511u + 3u);
  EXPECT_EQ(text.substr(511), "\xE2\x80\xA6");
}

}  // namespace
