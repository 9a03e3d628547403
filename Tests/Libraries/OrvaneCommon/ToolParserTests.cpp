/*
 * Runs every tool-call text format's parser over fixed transcripts and checks the calls it yields.
 * `parse` must give at most one call and `parseEOS` all calls at end of stream, both compared with
 * JSON lists built by the `CALL` macros and decoded with `ToolCall::fromJSON`. The tool set passed
 * in (none, empty or the weather specs) decides whether arguments are checked and typed against a
 * schema. A streaming helper cuts the text into chunks of every size, finds frames by their tags,
 * parses each closed frame and sends any open remainder to `parseEOS`; the result must equal a
 * single whole-text `parseEOS`. A last test sends oversized and deeply nested text through every
 * format, only requiring the calls to return, and checks that a 64 KiB parameter value survives
 * whole.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

namespace {
using namespace orvane;
namespace json = platform::json;
using F = ToolCallFormat;

// Built once and kept in a function-local static so the spans returned by `toolsFor` stay valid.
// "get_weather" has typed properties, requires "city" and forbids extra properties. "get_time"
// declares an empty property set, and "free" has no parameters schema at all.
const std::vector<json::Value>& weatherTools() {
  static const std::vector<json::Value> tools = {
      json::parse(R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
          "properties": {"city": {"type": "string"}, "days": {"type": "integer"}, "flag": {"type": "boolean"},
                         "tags": {"type": "array"}, "name": {"type": "string"}, "opt": {"type": ["string", "null"]}},
          "required": ["city"], "additionalProperties": false}}})"),
      json::parse(R"({"type": "function", "function": {"name": "get_time", "parameters": {"type": "object",
          "properties": {}}}})"),
      json::parse(R"({"type": "function", "function": {"name": "free"}})"),
  };
  return tools;
}

std::vector<ToolCall> callsFrom(const char* expected) {
  std::vector<ToolCall> calls;
  // The expected text must be a JSON array; each element becomes one call.
  json::parse(expected).forEachElement([&](const json::Value& v) { calls.push_back(ToolCall::fromJSON(v)); });
  return calls;
}

std::string describe(const std::vector<ToolCall>& calls) {
  std::string s = "[";
  // `s` starts as "[", so a size above 1 means a call was already written and a comma is needed.
  for (const auto& c : calls) s += (s.size() > 1 ? "," : "") + c.jsonText();
  return s + "]";
}

// Selects the tool specs a case runs with: `none` passes no specs, `empty` passes an empty list,
// and `weather` passes the three specs above.
enum class Tools : std::uint8_t { none, empty, weather };

struct Transcript {
  F format;
  const char* text;
  Tools tools;
  const char* parse;      // JSON list of at most one call
  const char* parseEOS;   // JSON list of calls; nullptr: same as parse
};

// The qwen35 rows show that `empty` and `none` are not the same as the weather list: "g" is
// accepted with an empty list but rejected when the weather specs lack it.
ToolSpecs toolsFor(Tools t) {
  switch (t) {
    case Tools::none: return std::nullopt;
    case Tools::empty: return std::span<const json::Value>();
    case Tools::weather: return std::span<const json::Value>(weatherTools());
  }
  // Reached only for a value outside the three enumerators, which then gets no specs.
  return std::nullopt;
}

// Builds expected call JSON by string-literal concatenation, so `name` and `args` must be
// literals. `args` is compact JSON text matching the parsed form, for example `CALL("f", "{}")`.
#define CALL(name, args) R"({"function":{"name":")" name R"(","arguments":)" args "}}"
// Same as `CALL` with a top-level "id", which `parse` fills from the call's own id field or
// marker.
#define CALLID(name, args, id) R"({"function":{"name":")" name R"(","arguments":)" args R"(},"id":")" id R"("})"

// The rows show arguments being typed by the schema only when specs are given. `days='42'` becomes
// 42 with the weather tools, while minimax with no tools keeps "3" as a string.
TEST(ToolCallParsers, Transcripts) {
  // The ATEM rows expect a rejection for a non-integer "days", a repeated "city", a missing
  // required "city" and an undeclared "zzz". The same rows accept any arguments for "free", which
  // has no schema. When a text holds several calls, the `parse` column differs by format: some
  // rows expect none, others the first call or a single merged one.
  const std::vector<Transcript> cases = {
      // JSON
      {F::json, R"(<tool_call>{"name": "f", "arguments": {"a": 1}}</tool_call>)", Tools::none, "[" CALL("f", R"({"a":1})") "]", nullptr},
      {F::json, "  \n{\"name\": \"f\", \"arguments\": {}}\n ", Tools::none, "[" CALL("f", "{}") "]", nullptr},
      {F::json, R"({"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"x\": [1]}"}})", Tools::none,
       "[" CALLID("f", R"({"x":[1]})", "c1") "]", nullptr},
      {F::json, R"({"id": "top", "function": {"id": "inner", "name": "f", "arguments": {}}})", Tools::none, "[" CALLID("f", "{}", "top") "]", nullptr},
      {F::json, R"({"function": {"id": "inner", "name": "f", "arguments": {}}})", Tools::none, "[" CALLID("f", "{}", "inner") "]", nullptr},
      {F::json, R"({"name": "f", "arguments": "[1]"})", Tools::none, "[]", nullptr},
      {F::json, R"({"name": "f", "arguments": "plain"})", Tools::none, "[]", nullptr},
      {F::json, R"({"name": "f"})", Tools::none, "[]", nullptr},
      {F::json, R"({"name": "f", "parameters": {}})", Tools::none, "[]", nullptr},
      {F::json, R"(<tool_call>{"name": "f", "arguments": {}}</tool_call> and more)", Tools::none, "[]", nullptr},
      {F::json, R"([{"name": "f", "arguments": {}}])", Tools::none, "[]", nullptr},
      {F::json, R"({{"name": "f", "arguments": {}}}})", Tools::none, "[" CALL("f", "{}") "]", nullptr},
      {F::json, R"({{"name": "f", "arguments": {}}})", Tools::none, "[]", nullptr},
      {F::json, "pre <tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>\n <tool_call>{\"name\": \"b\", \"arguments\": {\"u\": \"\xC3\xA9\"}}</tool_call>",
       Tools::none, "[]", "[" CALL("a", "{}") "," CALL("b", "{\"u\":\"\xC3\xA9\"}") "]"},
      {F::json, R"(<tool_call>{"name": "a", "arguments": {}}</tool_call>x<tool_call>{"name": "b", "arguments": {}}</tool_call>)",
       Tools::none, "[]", "[" CALL("b", "{}") "]"},
      // Llama 3
      {F::llama3, R"(<|python_tag|>{"name": "f", "parameters": {"a": 1}, "arguments": {"b": 2}, "id": "x"})", Tools::none,
       "[" CALLID("f", R"({"a":1})", "x") "]", nullptr},
      {F::llama3, R"({"name": "f"})", Tools::none, "[" CALL("f", "{}") "]", nullptr},
      {F::llama3, R"({"name": "f", "arguments": "{}"})", Tools::none, "[]", nullptr},
      {F::llama3, R"([{"name": "a", "parameters": {}}, {"name": "b", "parameters": {}}])", Tools::none,
       "[]", "[" CALL("a", "{}") "," CALL("b", "{}") "]"},
      {F::llama3, "[]", Tools::none, "[]", "[]"},
      {F::llama3, "[get_weather(city='Paris', days='3')]", Tools::weather, "[" CALL("get_weather", R"({"city":"Paris","days":3})") "]", nullptr},
      // Mistral
      {F::mistral, "[TOOL_CALLS]get_time[ARGS]{}", Tools::none, "[" CALL("get_time", "{}") "]", nullptr},
      {F::mistral, "[TOOL_CALLS]get_time[CALL_ID]abc[ARGS]{\"a\": 1}", Tools::none, "[" CALLID("get_time", R"({"a":1})", "abc") "]", nullptr},
      {F::mistral, "[TOOL_CALLS]get_time[CALL_ID][ARGS]{}", Tools::none, "[" CALL("get_time", "{}") "]", nullptr},
      {F::mistral, "[TOOL_CALLS]a[ARGS]{}[TOOL_CALLS]b[ARGS]{}", Tools::none, "[]", "[" CALL("a", "{}") "," CALL("b", "{}") "]"},
      {F::mistral, "[TOOL_CALLS]a{}[TOOL_CALLS]b[ARGS]{}", Tools::none, "[" CALL("a{}[TOOL_CALLS]b", "{}") "]", "[" CALL("b", "{}") "]"},
      {F::mistral, "[TOOL_CALLS][ARGS]{}", Tools::none, "[]", nullptr},
      // Kimi K2
      {F::kimiK2, "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_time:0<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|>",
       Tools::none, "[" CALL("get_time", "{}") "]", nullptr},
      {F::kimiK2, "get_time:0<|tool_call_argument_begin|>{\"a\": 1}", Tools::none, "[" CALL("get_time", R"({"a":1})") "]", nullptr},
      {F::kimiK2, "tools.search.web:3<|tool_call_argument_begin|>{}", Tools::none, "[" CALL("search.web", "{}") "]", nullptr},
      {F::kimiK2, "get_time<|tool_call_argument_begin|>{}", Tools::none, "[]", nullptr},
      {F::kimiK2, "<|tool_calls_section_begin|><|tool_call_begin|>functions.a:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
                  "<|tool_call_begin|>functions.b:1<|tool_call_argument_begin|>{\"x\": 2}<|tool_call_end|><|tool_calls_section_end|>",
       Tools::none, "[]", "[" CALL("a", "{}") "," CALL("b", R"({"x":2})") "]"},
      // Gemma
      {F::gemma, "<start_function_call>call:get_time{}<end_function_call>", Tools::none, "[" CALL("get_time", "{}") "]", nullptr},
      {F::gemma, "call:get_time{}", Tools::none, "[" CALL("get_time", "{}") "]", nullptr},
      {F::gemma, "call:get_weather{city:<escape>a,b:{c}<escape>,days:3}", Tools::weather, "[" CALL("get_weather", R"({"city":"a,b:{c}","days":3})") "]", nullptr},
      {F::gemma, "call:f{x:<escape>open,y:1}", Tools::none, "[]", nullptr},
      {F::gemma, "call:f{d:3,u:{unit: celsius},v:{unit: 5},w:[1, 2]}", Tools::none,
       "[" CALL("f", R"({"d":"3","u":"{unit: celsius}","v":{"unit":5},"w":[1,2]})") "]", nullptr},
      {F::gemma, "call:get_weather{tags:[1, 2]}", Tools::weather, "[" CALL("get_weather", R"({"tags":[1,2]})") "]", nullptr},
      {F::gemma, "call: get_time{a:1, b:2}", Tools::none, "[" CALL(" get_time", R"({"a":"1"," b":"2"})") "]", nullptr},
      {F::gemma, "call:a{} x <start_function_call>call:b{}<end_function_call><start_function_call>call:c{}<end_function_call>", Tools::none,
       "[" CALL("b", "{}") "]", "[" CALL("a", "{}") "," CALL("b", "{}") "," CALL("c", "{}") "]"},
      {F::gemma4, "<|tool_call>call:get_weather{city:<|\"|>Paris, France<|\"|>}<tool_call|>", Tools::weather,
       "[" CALL("get_weather", R"({"city":"Paris, France"})") "]", nullptr},
      // XML function / Qwen 3.5
      {F::xmlFunction, "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=days>3</parameter>\n</function>\n</tool_call>",
       Tools::weather, "[" CALL("get_weather", R"({"city":"Paris","days":3})") "]", nullptr},
      {F::xmlFunction, "<tool_call><function=g><parameter=days>3</parameter></function></tool_call>", Tools::weather,
       "[" CALL("g", R"({"days":"3"})") "]", nullptr},
      {F::xmlFunction, "<function=f><parameter=a>x</function></parameter>\n</function>", Tools::none, "[" CALL("f", R"({"a":"x</function>"})") "]", nullptr},
      {F::xmlFunction, "<function=f><parameter=a>1</parameter><parameter=a>2</parameter></function>", Tools::none, "[" CALL("f", R"({"a":"2"})") "]", nullptr},
      {F::xmlFunction, "<tool_call><function=f></function></tool_call> and more", Tools::none, "[]", nullptr},
      {F::xmlFunction, "<tool_call><function=f>hello</function></tool_call>", Tools::none, "[]", nullptr},
      {F::qwen35, "<tool_call><function=g></function></tool_call>", Tools::weather, "[]", nullptr},
      {F::qwen35, "<tool_call><function=g></function></tool_call>", Tools::empty, "[" CALL("g", "{}") "]", nullptr},
      {F::qwen35, "<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>", Tools::weather, "[" CALL("get_time", "{}") "]", nullptr},
      {F::qwen35, "<tool_call>hello</tool_call>", Tools::none, "[]", nullptr},
      {F::qwen35, "<tool_call><function=a></function></tool_call>\n<tool_call><function=b></function></tool_call>", Tools::none,
       "[]", "[" CALL("a", "{}") "," CALL("b", "{}") "]"},
      // MiniMax M2
      {F::minimaxM2, "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name='city'>\n  Paris  \n</parameter>\n<parameter name=days>3</parameter>\n</invoke>\n</minimax:tool_call>",
       Tools::weather, "[" CALL("get_weather", R"({"city":"  Paris  ","days":3})") "]", nullptr},
      {F::minimaxM2, "<invoke name=get_weather><parameter name=days>3</parameter></invoke>", Tools::none, "[" CALL("get_weather", R"({"days":"3"})") "]", nullptr},
      {F::minimaxM2, "<invoke name=f>", Tools::none, "[]", nullptr},
      {F::minimaxM2, "<invoke name=\"\"></invoke>", Tools::none, "[]", nullptr},
      {F::minimaxM2, "<minimax:tool_call><invoke name=a></invoke><invoke name=b><parameter name=x>1</parameter></invoke></minimax:tool_call>",
       Tools::none, "[" CALL("a", "{}") "]", "[" CALL("a", "{}") "," CALL("b", R"({"x":"1"})") "]"},
      // GLM-4
      {F::glm4, "<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n</tool_call>", Tools::weather,
       "[" CALL("get_weather", R"({"city":"Paris"})") "]", nullptr},
      {F::glm4, "get_weather<arg_key>city</arg_key><arg_value>[\"a\"]</arg_value><arg_key>x</arg_key><arg_value>[\"a\"]</arg_value><arg_key>n</arg_key><arg_value>5</arg_value>",
       Tools::weather, "[" CALL("get_weather", R"({"city":"[\"a\"]","x":["a"],"n":"5"})") "]", nullptr},
      {F::glm4, "<tool_call>get_time</tool_call>", Tools::none, "[]", nullptr},
      {F::glm4, "<arg_key>a</arg_key><arg_value>1</arg_value>", Tools::none, "[]", nullptr},
      {F::glm4, "f<arg_key>a</arg_key><arg_value>1</arg_value><arg_key>b</arg_key><arg_value>2", Tools::none, "[" CALL("f", R"({"a":"1"})") "]", nullptr},
      {F::glm4, "<tool_call>a<arg_key>k</arg_key><arg_value>1</arg_value></tool_call><tool_call>b<arg_key>k</arg_key><arg_value>2</arg_value></tool_call>",
       Tools::none, "[" CALL("a", R"({"k":"2"})") "]", "[" CALL("a", R"({"k":"1"})") "," CALL("b", R"({"k":"2"})") "]"},
      // Pythonic (lfm2)
      {F::lfm2, "<|tool_call_start|>[get_weather(city='Paris', days=3), get_time()]<|tool_call_end|>", Tools::weather,
       "[" CALL("get_weather", R"({"city":"Paris","days":3})") "]",
       "[" CALL("get_weather", R"({"city":"Paris","days":3})") "," CALL("get_time", "{}") "]"},
      {F::lfm2, "[get_weather(city='Paris', days=3)]", Tools::none, "[" CALL("get_weather", R"({"city":"Paris","days":3})") "]", nullptr},
      {F::lfm2, "functions.get_time()", Tools::none, "[" CALL("get_time", "{}") "]", nullptr},
      {F::lfm2, "[f(1, x=2)]", Tools::none, "[" CALL("f", R"({"x":2})") "]", nullptr},
      {F::lfm2, "[f(x='a,b', y=(1, 2))]", Tools::none, "[" CALL("f", R"({"x":"a,b","y":[1,2]})") "]", nullptr},
      {F::lfm2, R"([f(x={"k": [1, 2]}, z={'k': True})])", Tools::none, "[" CALL("f", R"({"x":{"k":[1,2]},"z":{"k":true}})") "]", nullptr},
      {F::lfm2, "[get_weather(flag=True, name=None, opt=None)]", Tools::weather, "[" CALL("get_weather", R"({"flag":true,"name":"None","opt":null})") "]", nullptr},
      {F::lfm2, "[f(name=None)]", Tools::none, "[" CALL("f", R"({"name":null})") "]", nullptr},
      {F::lfm2, "[f(kwargs={'x': 1})]", Tools::none, "[" CALL("f", R"({"x":1})") "]", nullptr},
      {F::lfm2, "[f(kwargs={'x': 1}, y=2)]", Tools::none, "[" CALL("f", R"({"kwargs":{"x":1},"y":2})") "]", nullptr},
      {F::lfm2, "[f(x=1)", Tools::none, "[]", nullptr},
      {F::lfm2, "[get_weather(days='42')]", Tools::weather, "[" CALL("get_weather", R"({"days":42})") "]", nullptr},
      {F::lfm2, "<|tool_call_start|>[a()]<|tool_call_end|> text <|tool_call_start|>[b(), c()]<|tool_call_end|>", Tools::none,
       "[" CALL("a", "{}") "]", "[" CALL("a", "{}") "," CALL("b", "{}") "," CALL("c", "{}") "]"},
      // ATEM
      {F::atem, "<atem:function_calls>\n<atem:invoke name='get_weather'>\n<atem:parameter name='city'>Paris</atem:parameter>\n<atem:parameter name='days'> 3 </atem:parameter>\n</atem:invoke>\n</atem:function_calls>",
       Tools::weather, "[" CALL("get_weather", R"({"city":"Paris","days":3})") "]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='get_weather'><atem:parameter name='city'>Paris</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::none, "[]", nullptr},
      {F::atem, "x<atem:function_calls><atem:invoke name=\"get_weather\"><atem:parameter name=\"city\"> Paris </atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", "[" CALL("get_weather", R"({"city":" Paris "})") "]"},
      {F::atem, "<atem:function_calls><atem:invoke name=get_weather></atem:invoke></atem:function_calls>", Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='get_weather'><atem:parameter name='city'>a</atem:parameter><atem:parameter name='opt'>None</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[" CALL("get_weather", R"({"city":"a","opt":null})") "]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='get_weather'><atem:parameter name='city'>a</atem:parameter><atem:parameter name='days'>abc</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='get_weather'><atem:parameter name='city'>a</atem:parameter><atem:parameter name='city'>b</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='get_weather'><atem:parameter name='days'>1</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='get_weather'><atem:parameter name='city'>a</atem:parameter><atem:parameter name='zzz'>1</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='free'><atem:parameter name='z'>[1, 2]</atem:parameter><atem:parameter name='y'>t</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[" CALL("free", R"({"z":[1,2],"y":"t"})") "]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='free'></atem:invoke><atem:invoke name='free'></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='free'><atem:parameters name=\"x\">1</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='free'><atem:parameter name='x'>a</atem:invoke>b</atem:parameter></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", nullptr},
      {F::atem, "<atem:function_calls><atem:invoke name='get_time'></atem:invoke></atem:function_calls> <atem:function_calls><atem:invoke name='free'></atem:invoke></atem:function_calls>",
       Tools::weather, "[]", "[" CALL("get_time", "{}") "," CALL("free", "{}") "]"},
  };
  for (const auto& c : cases) {
    // `rawValue` names the format, so a failure shows the format and the exact transcript.
    SCOPED_TRACE(std::string(rawValue(c.format)) + ": " + c.text);
    const auto parser = createParser(c.format);
    const ToolSpecs tools = toolsFor(c.tools);
    std::vector<ToolCall> one;
    // `parse` yields an optional, so it is wrapped in a vector to compare it like the `parseEOS`
    // list.
    if (auto call = parser->parse(c.text, tools)) one.push_back(*call);
    EXPECT_EQ(one, callsFrom(c.parse)) << describe(one);
    const auto all = parser->parseEOS(c.text, tools);
    // A null `parseEOS` column means the whole-stream result must equal the single-call result.
    EXPECT_EQ(all, callsFrom(c.parseEOS ? c.parseEOS : c.parse)) << describe(all);
  }
}

// A minimal streamed split, as a processor does it: find each start tag, find
// the frame's end (the resumable frame scanner for <tool_call> frames, the end
// tag otherwise), parse each closed frame, and hand what is left to parseEOS.
std::vector<ToolCall> streamed(const ToolCallParser& parser, std::string_view text, std::size_t chunk,
                               const ToolSpecs& tools) {
  // Both tags are dereferenced, so only parsers that report a start and an end tag can be streamed
  // here.
  const std::string& start = *parser.startTag();
  const std::string& end = *parser.endTag();
  // A `<tool_call>` frame can contain its end tag inside a string value, as in the chunk test's
  // first case. Such frames are ended by the frame scanner rather than by the first "</tool_call>"
  // found.
  const bool framed = start == "<tool_call>" && end == "</tool_call>";
  std::string buffer;
  std::vector<ToolCall> calls;
  // Text before this offset has already been searched for a start tag or consumed by a closed
  // frame.
  std::size_t searchFrom = 0;  // for the next start tag
  // Set while a frame has been opened but not yet closed; it is an offset into `buffer`.
  std::optional<std::size_t> frameStart;
  // Where the plain end-tag search resumes, so text already scanned is not searched again on each
  // chunk.
  std::size_t endSearchFrom = 0;
  // Scanner state for the open frame, recreated for each new frame by `emplace`.
  std::optional<ToolCallFrameScanner::Incremental> frame;
  // The last chunk may be shorter; `substr` clamps it to the remaining text.
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    buffer.append(text.substr(at, chunk));
    while (true) {
      if (!frameStart) {
        const std::size_t s = buffer.find(start, searchFrom);
        if (s == std::string::npos) {
          // The search resumes within the last `start.size() - 1` bytes so a tag split across
          // chunks is still found. For the 11-byte "<tool_call>" and a 20-byte buffer, the next
          // search starts at offset 10.
          searchFrom = buffer.size() >= start.size() ? buffer.size() - start.size() + 1 : 0;
          break;
        }
        frameStart = s;
        endSearchFrom = s + start.size();
        frame.emplace();
      }
      std::optional<std::size_t> frameEnd;
      if (framed) {
        // The scanner gets the frame from its start tag onward and returns an offset relative to
        // that start, so it is shifted by `*frameStart`.
        if (auto e = frame->frameEnd(std::string_view(buffer).substr(*frameStart))) frameEnd = *frameStart + *e;
      } else if (const std::size_t e = buffer.find(end, endSearchFrom); e != std::string::npos) {
        // The end is placed after the end tag, so the parsed slice includes both tags.
        frameEnd = e + end.size();
      } else {
        // `max` keeps the resume point from moving back into the start tag while the buffer is
        // still shorter than an end tag.
        endSearchFrom = std::max(endSearchFrom, buffer.size() >= end.size() ? buffer.size() - end.size() + 1 : 0);
      }
      // No end yet, so wait for the next chunk with the frame still open.
      if (!frameEnd) break;
      // Each closed frame is parsed alone; a frame `parse` rejects adds nothing.
      if (auto c = parser.parse(std::string_view(buffer).substr(*frameStart, *frameEnd - *frameStart), tools))
        calls.push_back(std::move(*c));
      // The next start-tag search begins after this frame, skipping text between frames. The inner
      // loop then looks for further frames already in the buffer.
      searchFrom = *frameEnd;
      frameStart.reset();
    }
  }
  // A frame still open when the input runs out is given to `parseEOS`, as a processor would do at
  // end of stream.
  if (frameStart)
    for (auto& c : parser.parseEOS(std::string_view(buffer).substr(*frameStart), tools)) calls.push_back(std::move(c));
  return calls;
}

// For every chunk size from one byte to the whole text, the streamed calls must equal one
// whole-text `parseEOS`. The inputs include end tags inside values, multi-byte UTF-8 characters
// that some sizes cut in two, and unterminated trailing frames.
TEST(ToolCallParsers, ChunkingNeverChangesTheCalls) {
  // A four-byte UTF-8 sequence, so many chunk sizes split it in the middle.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<std::tuple<F, std::string, Tools>> cases = {
      {F::json, "<tool_call>{\"name\": \"a\", \"arguments\": {\"s\": \"</tool_call>\"}}</tool_call>\n<tool_call>{\"name\": \"b\", "
                "\"arguments\": {\"e\": \"" + emoji + "\"}}</tool_call><tool_call>{\"name\": \"c\"", Tools::none},
      {F::xmlFunction, "<tool_call>\n<function=get_weather>\n<parameter=city>Z\xC3\xBCrich</tool_call></parameter>\n"
                       "<parameter=days>3</parameter>\n</function>\n</tool_call>\n<tool_call><function=f><parameter=x>", Tools::weather},
      {F::qwen35, "<tool_call><function=get_time></function></tool_call><tool_call>{\"name\": \"get_weather\", "
                  "\"arguments\": {\"city\": \"" + emoji + "\"}}</tool_call><tool_call><function=nope></function></tool_call>", Tools::weather},
      {F::glm4, "<tool_call>get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value></tool_call>"
                "<tool_call>f<arg_key>l</arg_key><arg_value>[1, {\"k\": 2}]</arg_value></tool_call>", Tools::weather},
      {F::gemma, "<start_function_call>call:get_weather{city:<escape>a,b<end_function_call><escape>}<end_function_call>"
                 "<start_function_call>call:f{k:{u: 1}}<end_function_call>", Tools::weather},
      {F::gemma4, "<|tool_call>call:f{v:<|\"|>" + emoji + "<|\"|>}<tool_call|>", Tools::none},
      {F::kimiK2, "<|tool_calls_section_begin|><|tool_call_begin|>functions.a:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
                  "<|tool_calls_section_end|><|tool_calls_section_begin|><|tool_call_begin|>functions.b:1"
                  "<|tool_call_argument_begin|>{\"x\": [1]}<|tool_call_end|><|tool_calls_section_end|>", Tools::none},
      {F::minimaxM2, "<minimax:tool_call><invoke name=\"get_weather\"><parameter name=\"days\">3</parameter></invoke>"
                     "</minimax:tool_call><minimax:tool_call><invoke name=f>", Tools::weather},
      {F::atem, "<atem:function_calls><atem:invoke name='get_weather'><atem:parameter name='city'>" + emoji +
                "</atem:parameter></atem:invoke></atem:function_calls><atem:function_calls><atem:invoke name='free'>"
                "</atem:invoke></atem:function_calls>", Tools::weather},
      {F::lfm2, "<|tool_call_start|>[get_weather(city='M\xC3\xBCnchen', days='2')]<|tool_call_end|>"
                "<|tool_call_start|>[f(x=[1, (2, 3)])]<|tool_call_end|>", Tools::weather},
  };
  for (const auto& [format, text, t] : cases) {
    SCOPED_TRACE(std::string(rawValue(format)) + ": " + text);
    const auto parser = createParser(format);
    const ToolSpecs tools = toolsFor(t);
    const auto whole = parser->parseEOS(text, tools);
    // A non-empty whole-text result keeps the comparison from passing with both sides empty.
    EXPECT_FALSE(whole.empty());
    for (std::size_t chunk = 1; chunk <= text.size(); ++chunk)
      ASSERT_EQ(streamed(*parser, text, chunk, tools), whole) << "chunk " << chunk << ": " << describe(whole);
  }
}

TEST(ToolCallParsers, OversizeAndDeepInputStayBounded) {
  // 64 KiB payloads and hostile nesting give answers, never a crash.
  const std::string big(65536, 'x');
  // 100000 nested brackets, aimed at formats that read JSON or Python lists.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 50000 nested braces inside a "call:" argument, the shape the Gemma-style parsers read.
  const std::string deepBraces = "call:f{a:" + std::string(50000, '{') + std::string(50000, '}') + "}";
  for (auto f : allToolCallFormats) {
    SCOPED_TRACE(std::string(rawValue(f)));
    const auto parser = createParser(f);
    for (const std::string* text : {&big, &deep, &deepBraces}) {
      // Each payload is wrapped in the format's own tags, using empty text where a format reports
      // none, so the parser reaches its argument reader. The results are discarded because only
      // returning is required.
      const auto tagged = parser->startTag().value_or("") + *text + parser->endTag().value_or("");
      (void)parser->parse(tagged, std::nullopt);
      (void)parser->parseEOS(tagged, std::nullopt);
    }
  }
  const std::string longValue = "<tool_call><function=f><parameter=a>" + big + "</parameter></function></tool_call>";
  const auto call = createParser(F::xmlFunction)->parse(longValue, std::nullopt);
  ASSERT_TRUE(call);
  // The 64 KiB parameter value is expected at its full length, with no truncation.
  EXPECT_EQ(call->arguments().at("a").stringValue().size(), big.size());
}

}  // namespace
