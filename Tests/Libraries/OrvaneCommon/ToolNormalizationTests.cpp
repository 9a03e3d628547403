/*
 * Checks that tool-call argument normalization converts JSON values to the types a JSON-schema
 * fragment asks for. It covers single values against inline schemas, the bounds of decimal integer
 * parsing, the nesting-depth cutoff and whole tool calls matched to tool specs by function name.
 * Each table row runs on its own through `normalize` and compares both value and kind. The last
 * test pins `parseDouble` edge cases and checks that normalization gives the same result while the
 * numeric locale is set to a comma-decimal one.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/Tool/ToolArgumentNormalization.h"
#include "Platform/JSON/Parser.h"

namespace {
using orvane::JSONArray;
using orvane::JSONObject;
using orvane::JSONValue;
using orvane::ToolArgumentNormalization;
using orvane::ToolCall;
namespace json = platform::json;

// One table row: the schema as JSON text, the input value and the exact value `normalize` must
// return.
struct Case {
  const char* schema;
  JSONValue in;
  JSONValue out;
};

TEST(ToolArgumentNormalization, ValueTable) {
  // Conversions are expected only where the text reads exactly as the schema type. For an integer
  // schema, "4.0" becomes 4 but "4.5" stays a string. Under ["integer", "boolean"], "1" stays "1".
  // "1e19" becomes a number but not an integer because it exceeds int64. Unknown type names such
  // as "double", and the anyOf and $ref rows, leave the input unchanged.
  const std::vector<Case> cases = {
      {R"({"type": "string"})", "5", "5"},
      {R"({"type": "string"})", 5, 5},
      {R"({"type": ["integer", "null"]})", "None", nullptr},
      {R"({"type": ["integer", "null"]})", "  42 \n", 42},
      {R"({"type": ["integer", "null"]})", "4.0", 4},
      {R"({"type": ["integer", "null"]})", "4.5", "4.5"},
      {R"({"type": "number"})", "3", 3},
      {R"({"type": "number"})", "3.25", JSONValue(3.25)},
      {R"({"type": "number"})", "1e999", "1e999"},
      {R"({"type": "number"})", "1.50e1", 15},
      {R"({"type": "number"})", "1e3", 1000},
      {R"({"type": "boolean"})", "Yes", JSONValue::boolean(true)},
      {R"({"type": "boolean"})", "OFF", JSONValue::boolean(false)},
      {R"({"type": "boolean"})", "y", "y"},
      {R"({"type": "bool"})", "1", JSONValue::boolean(true)},
      {R"({"type": ["integer", "boolean"]})", "1", "1"},
      {R"({"type": ["number", "integer"]})", "7", 7},
      {R"({"type": ["number", "integer"]})", "7.5", JSONValue(7.5)},
      {R"({"allOf": [{"type": "number"}, {"type": "integer"}]})", "5.0", 5},
      {R"({"allOf": [{"type": "number"}, {"type": "integer"}]})", "5.5", "5.5"},
      {R"({"anyOf": [{"type": "integer"}, {"minimum": 1}]})", "5", "5"},
      {R"({"type": "double"})", "5", "5"},
      {R"({"type": "INT64"})", "5", 5},
      {R"({"type": "null"})", "NIL", nullptr},
      {R"({"type": "null"})", "x", "x"},
      {R"({"type": "array", "items": {"type": "integer"}})", R"(["1", "2"])", JSONValue(JSONArray{1, 2})},
      {R"({"type": "object"})", R"(["1", "2"])", R"(["1", "2"])"},
      {R"({"type": "array"})", "['a', 'b']", JSONValue(JSONArray{"a", "b"})},
      {R"({"type": "object", "properties": {"n": {"type": "integer"}}})", R"({'n': '3', 'm': '4'})",
       JSONValue(JSONObject{{"n", 3}, {"m", "4"}})},
      {R"({"$ref": "#", "type": "integer"})", "5", "5"},
      {R"({"type": ["array", "string"], "items": {"type": "integer"}})", JSONValue(JSONArray{"1"}),
       JSONValue(JSONArray{"1"})},
      {R"({"type": "integer"})", "-0", 0},
      {R"({"type": "integer"})", "1e19", "1e19"},
      {R"({"type": "number"})", "1e19", JSONValue(1e19)},
      {R"({"type": "integer"})", "9223372036854775807", JSONValue(std::int64_t{9223372036854775807})},
      {R"({"type": "integer"})", "0x10", "0x10"},
      {R"({"type": "number"})", "0x10", JSONValue(16.0)},
  };
  for (const auto& c : cases) {
    // Two traces, so a failing row reports both its schema and its input.
    SCOPED_TRACE(c.schema);
    SCOPED_TRACE(c.in.jsonText());
    // Passes 0 explicitly as the third argument, where DepthLimit uses the two-argument form.
    const JSONValue got = ToolArgumentNormalization::normalize(c.in, json::parse(c.schema), 0);
    EXPECT_EQ(got, c.out) << got.jsonText();
    // Comparing `kind()` as well pins the result's type, not only what `operator==` accepts as
    // equal.
    EXPECT_EQ(got.kind(), c.out.kind());
  }
}

// `decimalInteger` accepts a fraction or exponent only when the value is a whole number in int64
// range. "120e-1" gives 12 but "12e-1" (1.2) is rejected. "9223372036854775808", one past
// INT64_MAX, fails, while its negative is exactly INT64_MIN and passes.
TEST(ToolArgumentNormalization, DecimalIntegers) {
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"2.0", 2},     {"1.50e1", 15}, {"-0", 0},          {"+7", 7},        {"1e3", 1000},
      {"1e19", std::nullopt},          {"1.5", std::nullopt}, {"1e", std::nullopt}, {"1e2e3", std::nullopt},
      {"1.2.3", std::nullopt},         {"", std::nullopt},  {"12e-1", std::nullopt}, {"120e-1", 12},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775808", INT64_MIN}, {"000", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToolArgumentNormalization::decimalInteger(text), want);
  }
}

TEST(ToolArgumentNormalization, DepthLimit) {
  // A value reached at depth 31 is converted; at depth 32 it stays.
  auto schemaAt = [](int depth) {
    // Builds `depth` nested array schemas around an integer item schema, closing every opened
    // brace.
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"type": "array", "items": )";
    s += R"({"type": "integer"})";
    for (int i = 0; i < depth; ++i) s += "}";
    return json::parse(s);
  };
  // Wraps the string "5" in `depth` single-element arrays, so the string sits at the same depth as
  // the schema's integer item.
  auto valueAt = [](int depth) {
    JSONValue v = "5";
    for (int i = 0; i < depth; ++i) v = JSONValue(JSONArray{v});
    return v;
  };
  auto innermost = [](JSONValue v) {
    while (v.isArray()) {
      // Copying the element into its own variable before assigning keeps `v` from being assigned
      // from a value that lives inside `v` itself.
      JSONValue next = v.arrayValue().at(0);
      v = std::move(next);
    }
    return v;
  };
  EXPECT_EQ(innermost(ToolArgumentNormalization::normalize(valueAt(31), schemaAt(31))), JSONValue(5));
  EXPECT_EQ(innermost(ToolArgumentNormalization::normalize(valueAt(32), schemaAt(32))), JSONValue("5"));
}

TEST(ToolArgumentNormalization, Calls) {
  // The top level and the nested "o" both declare integer `additionalProperties`, so the
  // expectation below shows which level applies it.
  const std::vector<json::Value> tools = {json::parse(R"({"type": "function", "function": {"name": "f",
      "parameters": {"type": "object", "properties": {"n": {"type": "integer"},
        "o": {"type": "object", "additionalProperties": {"type": "integer"}}},
        "additionalProperties": {"type": "integer"}}}})")};
  const ToolCall call(ToolCall::Function("f", JSONObject{{"n", "1"}, {"extra", "2"}, {"o", JSONValue(JSONObject{{"k", "3"}})}}),
                      "id1");
  const ToolCall out = ToolArgumentNormalization::normalize(call, tools);
  // "n" matches a declared property and becomes 1. "extra" is expected to stay "2" even with
  // top-level `additionalProperties` set to integer, while "k" inside "o" becomes 3. The id "id1"
  // is carried over unchanged.
  EXPECT_EQ(out, ToolCall(ToolCall::Function("f", JSONObject{{"n", 1}, {"extra", "2"}, {"o", JSONValue(JSONObject{{"k", 3}})}}),
                          "id1"));
  // With no tool specs at all the call comes back unchanged.
  EXPECT_EQ(ToolArgumentNormalization::normalize(call, std::nullopt), call);
  const ToolCall other(ToolCall::Function("g", JSONObject{{"n", "1"}}));
  // A call whose function name matches no tool is returned as is.
  EXPECT_EQ(ToolArgumentNormalization::normalize(other, tools), other);
}

}  // namespace

#include <clocale>
#include <cmath>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"

namespace {
// The second argument decides hex input: "-0x1p4" parses as -16 with true, and "0x1p4" fails with
// false.
TEST(ToolArgumentNormalization, NumbersReadTheSameInEveryLocale) {
  using orvane::detail::parseDouble;
  EXPECT_EQ(parseDouble("1.5", false), 1.5);
  EXPECT_EQ(parseDouble("+2", false), 2.0);
  EXPECT_EQ(parseDouble("-0x1p4", true), -16.0);
  EXPECT_FALSE(parseDouble("0x1p4", false));
  // Overflow yields infinity and underflow yields 0.0 rather than a failure. The value table still
  // expects "1e999" to stay a string under a number schema.
  EXPECT_TRUE(std::isinf(*parseDouble("1e999", false)));
  EXPECT_EQ(parseDouble("1e-999", false), 0.0);
  EXPECT_FALSE(parseDouble("--1", false));
  EXPECT_FALSE(parseDouble("1,5", false));
  EXPECT_FALSE(parseDouble("0x", true));
  // Leading whitespace is rejected here, unlike in `normalize`, which accepted "  42 \n" in the
  // table.
  EXPECT_FALSE(parseDouble(" 1", false));
  // A comma-decimal locale, when the machine has one, changes nothing.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The returned pointer may be overwritten by the next `setlocale` call, so its text is copied
  // before the locale changes.
  const std::string saved = previous ? previous : "C";
  // If the machine lacks this locale the check is skipped and the locale is left as it was.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    EXPECT_EQ(orvane::ToolArgumentNormalization::normalize(orvane::JSONValue("3.25"),
                                                          platform::json::parse(R"({"type": "number"})")),
              orvane::JSONValue(3.25));
    std::setlocale(LC_NUMERIC, saved.c_str());
  }
}
}  // namespace
