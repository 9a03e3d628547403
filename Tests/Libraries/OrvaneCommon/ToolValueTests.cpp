/*
 * Unit tests pin down the observable rules of the tool-calling value types. They cover how
 * JSONValue classifies, compares, hashes and converts JSON, how ToolCall reads and writes its JSON
 * form, and how a Tool renders its function schema and guards execution by name. They also cover
 * how RejectedToolCall trims previews and encodes itself, and what each ToolCallFormat's raw value
 * and parser report. Each test builds values directly or parses text, then checks equality, hashes
 * or exact written JSON, so a change to key order, number classification or error text shows up
 * here. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Libraries/OrvaneCommon/Tool/JSONValue.h"
#include "Libraries/OrvaneCommon/Tool/RejectedToolCall.h"
#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

namespace {
using namespace orvane;
namespace json = platform::json;

// Integral-looking numbers decode as integers even when written with a fraction or exponent, so
// "1.0" and "1e2" give 1 and 100, while "1.5" stays floating; integer text too large for 64 bits
// falls back to a floating value.
TEST(JSONValue, DecodingClassifiesByValue) {
  const std::vector<std::pair<const char*, JSONValue>> cases = {
      {"null", nullptr},   {"true", JSONValue::boolean(true)}, {"1", 1}, {"1.0", 1}, {"1e2", 100},
      {"1.5", JSONValue(1.5)}, {R"("a")", "a"}, {"[]", JSONValue(JSONArray{})}, {"{}", JSONValue(JSONObject{})},
      {"18446744073709551616", JSONValue(18446744073709551616.0)},
  };
  // SCOPED_TRACE labels any failure with the input text, and kind is also checked directly
  // alongside equality.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const JSONValue v = JSONValue::parse(text);
    EXPECT_EQ(v, want);
    EXPECT_EQ(v.kind(), want.kind());
  }
}

// Equality is kind-strict, so integer 1, floating 1.0 and true all differ. Signed zeros compare
// and hash equal, and NaN never equals itself.
TEST(JSONValue, EqualityAndHash) {
  EXPECT_NE(JSONValue(1), JSONValue(1.0));
  EXPECT_NE(JSONValue(1), JSONValue::boolean(true));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_EQ(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
  EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
  // Strings compare and hash after Unicode normalization, so the precomposed and decomposed
  // spellings are equal, as are the kelvin value and "K".
  const JSONValue precomposed("caf\xC3\xA9"), decomposed("cafe\xCC\x81"), kelvin("\xE2\x84\xAA");
  EXPECT_EQ(precomposed, decomposed);
  EXPECT_EQ(precomposed.hash(), decomposed.hash());
  EXPECT_EQ(kelvin, JSONValue("K"));
  EXPECT_EQ(kelvin.hash(), JSONValue("K").hash());
  // Objects compare by keys and values regardless of key order, with matching hashes, but
  // replacing the integer 1 with 1.5 makes them unequal.
  const JSONValue a = JSONValue::parse(R"({"x": 1, "y": [true, null]})");
  const JSONValue b = JSONValue::parse(R"({"y": [true, null], "x": 1})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a, JSONValue::parse(R"({"x": 1.5, "y": [true, null]})"));
}

TEST(JSONValue, ConversionsAndSchema) {
  const JSONValue v = JSONValue::parse(R"({"n": null, "a": [1, "s"], "d": 2.5})");
  // untypedValue keeps null members present rather than dropping them, and from() maps the result
  // back to an equal value.
  const json::Value u = v.untypedValue();
  ASSERT_TRUE(u.contains("n"));
  EXPECT_TRUE(u["n"].isNull());
  EXPECT_EQ(JSONValue::from(u), v);
  // A platform double with an integral value, such as 3.0, comes back as an integer.
  EXPECT_EQ(JSONValue::from(json::Value(3.0)).kind(), JSONValue::Kind::integer);
  // asSchema describes an array by its first element only: [1, "s"] yields integer items, and an
  // empty array yields no items key.
  EXPECT_EQ(json::write(JSONValue(JSONArray{}).asSchema()), R"({"type":"array"})");
  EXPECT_EQ(json::write(JSONValue(JSONArray{1, "s"}).asSchema()), R"({"type":"array","items":{"type":"integer"}})");
  // Schema properties come out in sorted key order (a, d, n) although the source text listed n, a,
  // d.
  EXPECT_EQ(json::write(v.asSchema()),
            R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"integer"}},"d":{"type":"number"},"n":{"type":"null"}}})");
}

TEST(ToolCall, JSONFormEqualityAndHash) {
  const ToolCall noId(ToolCall::Function("f", JSONObject{}));
  // jsonText leaves the id key out when there is none.
  EXPECT_EQ(noId.jsonText(), R"({"function":{"name":"f","arguments":{}}})");
  // An explicit null id and an extra "type":"function" key are both accepted and decode to the
  // same id-less call.
  for (const char* text : {R"({"function":{"name":"f","arguments":{}},"id":null})",
                           R"({"type":"function","function":{"name":"f","arguments":{}}})"}) {
    const ToolCall back = ToolCall::fromJSON(json::parse(text));
    EXPECT_EQ(back, noId);
    EXPECT_FALSE(back.id);
    EXPECT_EQ(back.jsonText(), noId.jsonText());
  }
  // Each of these throws ToolCallDecodingError: arguments as a string instead of an object,
  // arguments missing, a numeric name, a numeric id, or no function member.
  for (const char* bad : {R"({"function":{"name":"f","arguments":"{}"}})", R"({"function":{"name":"f"}})",
                          R"({"function":{"name":1,"arguments":{}}})", R"({"function":{"name":"f","arguments":{}},"id":3})",
                          R"({"id":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ToolCall::fromJSON(json::parse(bad)), ToolCallDecodingError);
  }
  const ToolCall a(ToolCall::Function("f", JSONObject{{"x", 1}, {"y", "z"}}), "1");
  const ToolCall b = ToolCall::fromJSON(json::parse(R"({"function":{"name":"f","arguments":{"y":"z","x":1}},"id":"1"})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // An empty-string id is still an id, so it differs from no id at all.
  EXPECT_NE(ToolCall(a.function, std::string()), ToolCall(a.function));
  EXPECT_NE(ToolCall(a.function, "2"), a);
  // Argument equality follows JSONValue, so 1.0 in place of 1 makes the calls unequal.
  EXPECT_NE(ToolCall(ToolCall::Function("f", JSONObject{{"x", 1.0}, {"y", "z"}}), "1"), a);
  // argumentsObject converts to platform JSON keeping null members and nested arrays.
  const auto args = ToolCall::Function("f", JSONObject{{"n", nullptr}, {"l", JSONValue(JSONArray{1})}}).argumentsObject();
  EXPECT_TRUE(args.contains("n") && args["n"].isNull());
  EXPECT_TRUE(args["l"].isArray());
}

// The expected schema shows several rendering rules. Properties keep declaration order. A data
// parameter becomes a base64 string. Extra attributes on days override its integer type with
// number and add an enum. A nested object carries its own required list. The second city replaces
// the first one's entry in place, while required lists city twice.
TEST(Tool, SpecRenderingAndExecution) {
  const Tool tool("get_weather", "Weather",
                  {ToolParameter::required("city", ToolParameterType::string(), ""),
                   ToolParameter::optional("days", ToolParameterType::integer(), "Days",
                                           {{"type", json::Value("number")}, {"enum", json::parse("[1, 2]")}}),
                   ToolParameter::required("blob", ToolParameterType::data(), "b"),
                   ToolParameter::required(
                       "rows", ToolParameterType::array(ToolParameterType::object(
                                   {ToolParameter::required("k", ToolParameterType::boolean(), "k")})),
                       "r"),
                   ToolParameter::required("city", ToolParameterType::floating(), "again")},
                  [](const json::Value& input) { return json::Value(input["city"].stringValue()); });
  EXPECT_EQ(json::write(tool.schema()),
            R"({"type":"function","function":{"name":"get_weather","description":"Weather","parameters":{"type":"object",)"
            R"("properties":{"city":{"type":"number","description":"again"},"days":{"type":"number","description":"Days","enum":[1,2]},)"
            R"("blob":{"type":"string","contentEncoding":"base64","description":"b"},)"
            R"("rows":{"type":"array","items":{"type":"object","properties":{"k":{"type":"boolean","description":"k"}},"required":["k"]},"description":"r"}},)"
            R"("required":["city","blob","rows","city"]}}})");
  EXPECT_EQ(tool.name(), "get_weather");
  // Executing passes the call's arguments to the handler; this handler echoes the city back.
  const ToolCall call(ToolCall::Function("get_weather", JSONObject{{"city", "Paris"}}));
  EXPECT_EQ(call.execute(tool).stringValue(), "Paris");
  bool called = false;
  const Tool other("get_time", "", {}, [&](const json::Value&) {
    called = true;
    return json::Value();
  });
  // A tool with no parameters still writes empty properties and required members.
  EXPECT_EQ(json::write(other.schema()["function"]["parameters"]), R"({"type":"object","properties":{},"required":[]})");
  // Running a call against a tool of another name throws ToolError naming both tools and never
  // reaches the handler, as the untouched called flag confirms.
  try {
    call.execute(other);
    FAIL();
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "Tool name mismatch: expected 'get_time' but got 'get_weather'");
  }
  EXPECT_FALSE(called);
  // A Tool built from JSON whose function member is not an object, or is absent, reports an empty
  // name instead of throwing.
  EXPECT_EQ(Tool(json::parse(R"({"function": "x"})"), nullptr).name(), "");
  EXPECT_EQ(Tool(json::Value::object({}), nullptr).name(), "");
}

// makePreview keeps input that fits the limit whole. Otherwise it keeps a head of half the limit,
// rounded down, and a tail of the rest, dropping the middle. With limit 32768, 32768 bytes pass
// untouched, while 32769 bytes lose only the middle X.
TEST(RejectedToolCall, PreviewLimits) {
  using R = RejectedToolCall;
  const std::string exact(32768, 'a');
  auto p = R::makePreview(exact, R::defaultPreviewByteLimit);
  EXPECT_EQ(p.text.size(), 32768u);
  EXPECT_FALSE(p.isTruncated);
  std::string over = std::string(16384, 'h') + "X" + std::string(16384, 't');
  p = R::makePreview(over, R::defaultPreviewByteLimit);
  EXPECT_EQ(p.byteCount, 32769);
  EXPECT_TRUE(p.isTruncated);
  EXPECT_EQ(p.text, std::string(16384, 'h') + std::string(16384, 't'));
  std::string wide;
  // This builds 60000 bytes of three-byte characters. Each half allows 16384 bytes, but only 5461
  // whole characters fit in that, which is 16383 bytes, so no character is split.
  for (int i = 0; i < 20000; ++i) wide += "\xE2\x82\xAC";  // three bytes each
  p = R::makePreview(wide, R::defaultPreviewByteLimit);
  EXPECT_EQ(p.text.size(), 2u * 16383u);
  EXPECT_EQ(p.text, wide.substr(0, 16383) + wide.substr(wide.size() - 16383));
  // A base letter with many marks is one character: never split.
  const std::string cluster = "e" + std::string(200, '\0').replace(0, 200, [] {
    std::string m;
    for (int i = 0; i < 50; ++i) m += "\xCC\x81";
    return m;
  }());
  p = R::makePreview("ab" + cluster + "yz", 40);
  EXPECT_EQ(p.text, "abyz");
  // Under limit 5, abcde fits exactly, while abcdef keeps a 2-byte head and a 3-byte tail.
  p = R::makePreview("abcde", 5);
  EXPECT_FALSE(p.isTruncated);
  p = R::makePreview("abcdef", 5);
  EXPECT_EQ(p.text, "abdef");
  // Empty input is never truncated and counts 0 bytes, even under a negative or zero limit.
  for (std::int64_t limit : {-1, 0, 7}) {
    EXPECT_EQ(R::makePreview("", limit).byteCount, 0);
    EXPECT_FALSE(R::makePreview("", limit).isTruncated);
  }
  // A zero limit on non-empty input keeps no text yet still records the full byte count.
  p = R::makePreview("abc", 0);
  EXPECT_TRUE(p.text.empty());
  EXPECT_TRUE(p.isTruncated);
  EXPECT_EQ(p.byteCount, 3);
}

TEST(RejectedToolCall, JSONFormAndError) {
  const RejectedToolCall bare(RejectedToolCall::Reason::malformedSyntax, ToolCallFormat::qwen35, std::nullopt,
                              std::nullopt, "<tool_call>{", std::nullopt);
  // Absent optional fields are left out of the JSON, leaving five keys. The byte count is that of
  // the 12-byte raw text. Reason and format use their snake-case raw values.
  const json::Value encoded = bare.toJSON();
  EXPECT_EQ(encoded.size(), 5u);
  EXPECT_EQ(json::write(encoded),
            R"({"reason":"malformed_syntax","format":"qwen3_5","rawTextPreview":"<tool_call>{","rawTextByteCount":12,"isPreviewTruncated":false})");
  EXPECT_EQ(RejectedToolCall::fromJSON(encoded), bare);
  // fromJSON throws std::invalid_argument on an unknown reason and on missing preview fields.
  EXPECT_THROW(RejectedToolCall::fromJSON(json::parse(R"({"reason":"nope","format":"json","rawTextPreview":"","rawTextByteCount":0,"isPreviewTruncated":false})")),
               std::invalid_argument);
  EXPECT_THROW(RejectedToolCall::fromJSON(json::parse(R"({"reason":"malformed_syntax","format":"json"})")),
               std::invalid_argument);
  // The error message adds the detail after a colon only when one is present.
  EXPECT_STREQ(RejectedToolCallError(bare).what(), "The model produced a rejected tool call (malformed_syntax).");
  const RejectedToolCall full(RejectedToolCall::Reason::undeclaredTool, ToolCallFormat::json, "f", "c1", "x",
                              std::string(standardDetail(RejectedToolCall::Reason::undeclaredTool)));
  EXPECT_STREQ(RejectedToolCallError(full).what(),
               "The model produced a rejected tool call (undeclared_tool): The function was not present in the "
               "supplied tool definitions.");
  EXPECT_EQ(RejectedToolCall::fromJSON(full.toJSON()), full);
  // rejectionReasonFromRawValue maps the snake-case spelling to its enum case.
  EXPECT_EQ(rejectionReasonFromRawValue("resource_limit_exceeded"), RejectedToolCall::Reason::resourceLimitExceeded);
}

TEST(ToolCallFormat, RawValuesAndParsers) {
  EXPECT_EQ(allToolCallFormats.front(), ToolCallFormat::json);
  EXPECT_EQ(allToolCallFormats.back(), ToolCallFormat::gptOSS);
  // Raw values are snake case and matched exactly: the enum-style spellings qwen35 and gptOSS are
  // unknown, and decodeToolCallFormat rejects a capitalised name with std::invalid_argument.
  EXPECT_FALSE(toolCallFormatFromRawValue("qwen35"));
  EXPECT_FALSE(toolCallFormatFromRawValue("gptOSS"));
  EXPECT_EQ(toolCallFormatFromRawValue("qwen3_5"), ToolCallFormat::qwen35);
  EXPECT_EQ(toolCallFormatFromRawValue("gpt_oss"), ToolCallFormat::gptOSS);
  EXPECT_THROW(decodeToolCallFormat("Json"), std::invalid_argument);
  for (auto f : allToolCallFormats) EXPECT_EQ(toolCallFormatFromRawValue(rawValue(f)), f);
  // Parsers differ in framing: json and gptOSS share one start tag but only json accepts bare
  // JSON, mistral has a start tag and no end tag, and llama3 has no start tag yet accepts bare
  // JSON.
  const auto json = createParser(ToolCallFormat::json);
  const auto gpt = createParser(ToolCallFormat::gptOSS);
  EXPECT_TRUE(json->supportsBareJSON());
  EXPECT_FALSE(gpt->supportsBareJSON());
  EXPECT_EQ(gpt->startTag(), json->startTag());
  EXPECT_EQ(createParser(ToolCallFormat::mistral)->startTag(), "[TOOL_CALLS]");
  EXPECT_FALSE(createParser(ToolCallFormat::mistral)->endTag());
  EXPECT_FALSE(createParser(ToolCallFormat::llama3)->startTag());
  EXPECT_TRUE(createParser(ToolCallFormat::llama3)->supportsBareJSON());
  EXPECT_EQ(createParser(ToolCallFormat::gemma4)->endTag(), "<tool_call|>");
}

}  // namespace

#include "Libraries/OrvaneCommon/Tool/TokenStreamDecoder.h"

namespace {
using namespace orvane;

// Events compare by case and payload, so the same text as Response and as Reasoning differs. Tool
// calls use ToolCall equality, so arguments of 1 and 1.0 differ.
TEST(TokenStreamEvent, EqualityByCaseAndPayload) {
  const ToolCall call(ToolCall::Function("f", JSONObject{{"a", 1}}));
  EXPECT_EQ(TokenStreamEvent{TokenStreamEvent::Response{"x"}}, TokenStreamEvent{TokenStreamEvent::Response{"x"}});
  EXPECT_NE(TokenStreamEvent{TokenStreamEvent::Response{"x"}}, TokenStreamEvent{TokenStreamEvent::Reasoning{"x"}});
  EXPECT_EQ(TokenStreamEvent{call}, TokenStreamEvent{ToolCall(ToolCall::Function("f", JSONObject{{"a", 1}}))});
  EXPECT_NE(TokenStreamEvent{call}, TokenStreamEvent{ToolCall(ToolCall::Function("f", JSONObject{{"a", 1.0}}))});
  EXPECT_EQ(TokenStreamEvent{TokenStreamEvent::Stop{}}, TokenStreamEvent{TokenStreamEvent::Stop{}});
}

}  // namespace

namespace {
// A bool argument must build a boolean, not an integer. A string literal must build a string
// rather than converting through the standard pointer-to-bool conversion.
TEST(JSONValue, BoolsStayBooleans) {
  EXPECT_TRUE(orvane::JSONValue(true).isBool());
  EXPECT_TRUE(orvane::JSONValue("x").isString());
  EXPECT_NE(orvane::JSONValue(true), orvane::JSONValue(1));
}
}  // namespace
