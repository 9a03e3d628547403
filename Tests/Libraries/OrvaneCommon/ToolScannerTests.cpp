/*
 * Checks the tool-call text scanners and parsers by feeding inputs three ways: whole, split into
 * two chunks at every cut, and byte by byte. Each incremental scanner must reach the same answer
 * as a one-shot scan. Table tests pin the results of the JSON prefix scanner, the leading-object
 * splitter, the top-level text splitter, the bare-key JSON and Python literal parsers, the
 * tool-schema lookup helpers, the Qwen XML payload scanner and the tool-call frame scanner. A
 * seeded random test stitches marker fragments into texts and compares chunked and whole scans. It
 * also runs every format's parser on those texts, only to see that nothing crashes.
 */
#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/Tool/JSONLeadingObjectScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/BareKeyJSONParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/JSONPrefixScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/PythonLiteralParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/StructuredTextScanner.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

namespace {
using namespace orvane;
namespace json = platform::json;
using PK = JSONPrefixScanner::Result::Kind;

// Scans the full text with a fresh scanner, giving the one-shot answer that the chunked runs are
// compared against.
JSONPrefixScanner::Result scanWhole(std::string_view text) { return JSONPrefixScanner().scan(text); }

// Feeds growing prefixes split at `cut` and returns the final answer.
JSONPrefixScanner::Result scanInTwo(std::string_view text, std::size_t cut) {
  JSONPrefixScanner s;
  const auto first = s.scan(text.substr(0, cut));
  // A first answer that is not needMore is final, so the second scan is skipped; reusing the same
  // scanner on the full text is what exercises resuming.
  if (first.kind != PK::needMore) return first;
  return s.scan(text);
}

TEST(JSONPrefixScanner, AnswersAtEveryChunkBoundary) {
  // Each case pairs a text with the expected kind and consumed length, where needMore and invalid
  // carry 0. A bare number needs a following byte to end, so "42" alone is needMore while "42 " is
  // complete at 2. "01" completes after the single digit 0, but "[01]" is invalid inside an array.
  // Text after a finished value is ignored, so "{} x" completes at 2.
  const std::vector<std::pair<std::string, JSONPrefixScanner::Result>> cases = {
      {"[1, 2", {PK::needMore, 0}},
      {"[1, 2]", {PK::complete, 6}},
      {"  [1, 2]", {PK::complete, 8}},
      {R"({"a": [1, {"b": null}]})", {PK::complete, 23}},
      {R"({"a": [1, )", {PK::needMore, 0}},
      {"42", {PK::needMore, 0}},
      {"42 ", {PK::complete, 2}},
      {"[1,]", {PK::invalid, 0}},
      {R"({"a": 1,})", {PK::invalid, 0}},
      {"[01]", {PK::invalid, 0}},
      {"01", {PK::complete, 1}},
      {"-", {PK::needMore, 0}},
      {"-a", {PK::invalid, 0}},
      {".5", {PK::invalid, 0}},
      {"1. ", {PK::invalid, 0}},
      {"tru ", {PK::invalid, 0}},
      {"\"a\nb\"", {PK::invalid, 0}},
      {R"("\u00e9\u00E9")", {PK::complete, 14}},
      {R"("\u00g9")", {PK::invalid, 0}},
      {"\"caf\xC3\xA9\"", {PK::complete, 7}},
      {R"("\x")", {PK::invalid, 0}},
      {"{\"k\" 1}", {PK::invalid, 0}},
      {"true false", {PK::complete, 4}},
      {"1.5e+3]", {PK::complete, 6}},
      {"1e", {PK::needMore, 0}},
      {"{} x", {PK::complete, 2}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scanWhole(text), want);
    // cut runs from 0 to the size inclusive, so both an empty first chunk and a first chunk equal
    // to the whole text are covered.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(scanInTwo(text, cut), want) << "cut " << cut;
    JSONPrefixScanner bytewise;
    JSONPrefixScanner::Result last;
    // Feeds one scanner prefixes that grow by one byte, stopping at the first answer that is not
    // needMore; n starts at 0 so the empty prefix is scanned too.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      last = bytewise.scan(std::string_view(text).substr(0, n));
      if (last.kind != PK::needMore) break;
    }
    EXPECT_EQ(last, want);
  }
}

TEST(JSONPrefixScanner, NestingLimitAndResume) {
  JSONPrefixScanner s;
  // 256 opening brackets are within the nesting limit and still need more input, while the 257th
  // gives tooDeep and consumed() reports 256. The same scanner is reused, so this also checks
  // resuming from the shorter prefix.
  EXPECT_EQ(s.scan(std::string(256, '[')).kind, PK::needMore);
  EXPECT_EQ(s.scan(std::string(257, '[')).kind, PK::tooDeep);
  EXPECT_EQ(s.consumed(), 256);
  JSONPrefixScanner done;
  EXPECT_EQ(done.scan("{}"), (JSONPrefixScanner::Result{PK::complete, 2}));
  // Once a value has completed, rescanning the same text gives needMore with 0, while a longer
  // text again answers complete at 2.
  EXPECT_EQ(done.scan("{}"), (JSONPrefixScanner::Result{PK::needMore, 0}));
  EXPECT_EQ(done.scan("{} more"), (JSONPrefixScanner::Result{PK::complete, 2}));
  // A 64 KiB string fed in 4-byte chunks is walked once.
  std::string big = "\"" + std::string(65536, 'a') + "\"";
  JSONPrefixScanner chunks;
  JSONPrefixScanner::Result r;
  // n climbs past the size and the prefix is clamped, so the final call sees the whole 65538-byte
  // text (65536 letters and two quotes), which is not a multiple of 4.
  for (std::size_t n = 4; n < big.size() + 4; n += 4) r = chunks.scan(std::string_view(big).substr(0, std::min(n, big.size())));
  EXPECT_EQ(r, (JSONPrefixScanner::Result{PK::complete, static_cast<std::int64_t>(big.size())}));
}

TEST(JSONLeadingObjectScanner, SplitAndPrefix) {
  const JSONLeadingObjectScanner s;
  // The value of a holds an escaped quote and a closing brace, and c holds an escaped backslash,
  // so the split must track strings and escapes rather than count braces. Leading whitespace is
  // dropped from the object, and the space before "tail" stays in trailing.
  const auto split = s.splitLeadingObject(" \n{\"a\": \"}\\\"\", \"b\": {\"c\": \"\\\\\"}} tail");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->object, "{\"a\": \"}\\\"\", \"b\": {\"c\": \"\\\\\"}}");
  EXPECT_EQ(split->trailing, " tail");
  EXPECT_EQ(s.splitLeadingObject("{}")->trailing, "");
  // Only a leading object counts: an array wrapping an object and an unclosed object both give no
  // split.
  EXPECT_FALSE(s.splitLeadingObject("[{}]"));
  EXPECT_FALSE(s.splitLeadingObject("{\"a\": {}"));
  using P = JSONLeadingObjectScanner::PrefixState;
  // evaluatePrefix answers incomplete while only whitespace follows the brace, and objectStart
  // once a quote or a closing brace shows the object has begun. It answers notObject for a bare
  // key, for leading text and for empty input.
  EXPECT_EQ(s.evaluatePrefix("{"), P::incomplete);
  EXPECT_EQ(s.evaluatePrefix("  { \n"), P::incomplete);
  EXPECT_EQ(s.evaluatePrefix("{\"a"), P::objectStart);
  EXPECT_EQ(s.evaluatePrefix("{ }"), P::objectStart);
  EXPECT_EQ(s.evaluatePrefix("{a"), P::notObject);
  EXPECT_EQ(s.evaluatePrefix("x{"), P::notObject);
  EXPECT_EQ(s.evaluatePrefix(""), P::notObject);
}

TEST(JSONLeadingObjectScanner, IncrementalSplitMatchesWholeAtEveryBoundary) {
  const JSONLeadingObjectScanner whole;
  // The texts cover an escaped quote in a string, a leading three-byte ideographic space, an array
  // and an unclosed object; the expected answer comes from a one-shot split of each.
  for (const std::string& text : {std::string(" \n{\"a\": \"}\\\"\", \"b\": {}} tail"), std::string("\xE3\x80\x80{}x"), std::string("[{}]"),
                                 std::string("{\"open\": {")}) {
    SCOPED_TRACE(text);
    const auto want = whole.splitLeadingObject(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // A fresh incremental splitter for each cut is given the prefix first, with its answer
      // discarded, and then the whole text, which must match the one-shot split.
      JSONLeadingObjectScanner::Incremental inc;
      (void)inc.split(std::string_view(text).substr(0, cut));
      const auto got = inc.split(text);
      ASSERT_EQ(got.has_value(), want.has_value()) << "cut " << cut;
      if (want) {
        EXPECT_EQ(got->object, want->object);
        EXPECT_EQ(got->trailing, want->trailing);
      }
    }
  }
}

TEST(StructuredTextScanner, WalkTable) {
  // The argument names the quote characters; all three bracket kinds nest, so commas inside (b,c),
  // [d,e] and {f:g} do not split.
  const StructuredTextScanner plain("\"");
  auto parts = plain.splitTopLevel("a,(b,c),[d,e],{f:g}", ',');
  EXPECT_EQ(parts, (std::vector<std::string_view>{"a", "(b,c)", "[d,e]", "{f:g}"}));
  // A blank part between two commas is kept as a space, but a trailing comma adds no empty final
  // part.
  EXPECT_EQ(plain.splitTopLevel("a, ,b", ','), (std::vector<std::string_view>{"a", " ", "b"}));
  EXPECT_EQ(plain.splitTopLevel("a,b,", ','), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(plain.splitTopLevel("\"x,y\",z", ','), (std::vector<std::string_view>{"\"x,y\"", "z"}));
  // With an escape marker, text between two markers is opaque to splitting. An unpaired marker
  // swallows the rest, so b<escape>c,d stays one part, and no top-level comma is found after a
  // lone marker.
  const StructuredTextScanner escaped("\"", std::string("<escape>"));
  EXPECT_EQ(escaped.splitTopLevel("a,<escape>b,c<escape>,d", ','),
            (std::vector<std::string_view>{"a", "<escape>b,c<escape>", "d"}));
  EXPECT_EQ(escaped.splitTopLevel("a,b<escape>c,d", ','), (std::vector<std::string_view>{"a", "b<escape>c,d"}));
  EXPECT_FALSE(escaped.firstTopLevelIndex(',', "<escape>a,b"));
  // endOfGroup gives the index of the closer matching the opener at the given position. It fails
  // on crossed brackets, an unclosed group or a position that is not an opener. A quoted ) is
  // skipped, so the closer in (")") is at 4.
  EXPECT_FALSE(plain.endOfGroup("([)]", 0));
  EXPECT_EQ(plain.endOfGroup("(\")\")", 0), 4u);
  EXPECT_FALSE(plain.endOfGroup("(a", 0));
  EXPECT_FALSE(plain.endOfGroup("a)", 0));
  // A closer at depth zero is found at once, while a colon inside braces is skipped, so the
  // top-level colon in {a:b}:c is at 5.
  EXPECT_EQ(plain.firstTopLevelIndex('}', "}"), 0u);
  EXPECT_EQ(plain.firstTopLevelIndex(':', "{a:b}:c"), 5u);
}

TEST(BareKeyJSONParser, Table) {
  // The table maps text with bare keys to canonical JSON, or to nullptr for rejection. Keys may be
  // unquoted, including non-ASCII ones, and a trailing comma is allowed. A key with a space, an
  // extra brace, an empty element, an unquoted word as a value, or input that is not an object is
  // rejected.
  const BareKeyJSONParser p(StructuredTextScanner("\""));
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{a: 1, b: [true, {c: null}]}", R"({"a":1,"b":[true,{"c":null}]})"},
      {R"({"a": 1})", R"({"a":1})"},
      {"{a: 1,}", R"({"a":1})"},
      {"{\xC3\xA9t\xC3\xA9: 1}", "{\"\xC3\xA9t\xC3\xA9\":1}"},
      {"{a b: 1}", nullptr},
      {"{a: 1}}", nullptr},
      {"{a: 1 , , b: 2}", nullptr},
      {"{unit: celsius}", nullptr},
      {"42", nullptr},
      {"word", nullptr},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto v = p.parse(text);
    if (!want) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(json::write(*v), want);
    }
  }
  // 5000 nested brackets, even when balanced, are rejected rather than parsed.
  EXPECT_FALSE(p.parse(std::string(5000, '[') + std::string(5000, ']')));
}

TEST(PythonLiteralParser, Table) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"'a'", R"("a")"},          {"\"a\"", R"("a")"},        {R"('it\'s')", R"("it's")"},
      {R"('a"b')", R"("a\"b")"},  {R"('\x41')", R"("\\x41")"}, {R"('\u00e9')", "\"\xC3\xA9\""},
      {R"('\U0001F600')", "\"\xF0\x9F\x98\x80\""},            {R"('\ud83d\ude00')", nullptr},
      {R"('\u00g1')", nullptr},   {"'abc", nullptr},          {"1_000", "1000"},
      {"-5", "-5"},               {"+7", "7"},                {"1.5e3", "1500.0"},
      {"0x10", "16.0"},           {"inf", nullptr},           {"nan", nullptr},
      {"1e999", nullptr},         {"_", nullptr},             {"True", "true"},
      {"true", "true"},           {"None", "null"},           {"nil", "null"},
      {"TRUE", nullptr},          {"yes", nullptr},           {"[1, 'a', None]", R"([1,"a",null])"},
      {"[1, 2,]", "[1,2]"},       {"[1,,2]", nullptr},        {"[1, 2)", nullptr},
      {"[]", "[]"},               {"()", "[]"},               {"(5)", "5"},
      {"(5,)", "[5]"},            {"(1, 2)", "[1,2]"},        {"{'a': 1, \"b\": [2, 3],}", R"({"a":1,"b":[2,3]})"},
      {"{'a': 1, 'a': 2}", R"({"a":2})"},                     {"{1: 'a'}", nullptr},
      {"{1, 2}", nullptr},        {"1, 2", "[1,2]"},          {"1, 2,", "[1,2]"},
      {"'a' 'b'", nullptr},       {"   ", nullptr},           {"\t'\\n'\n", R"("\n")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto v = PythonLiteralParser::parse(text);
    if (!want) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(json::write(*v), want);
    }
  }
  // 32 nested lists parse but 33 do not, and a long unclosed run also fails.
  EXPECT_TRUE(PythonLiteralParser::parse(std::string(32, '[') + std::string(32, ']')));
  EXPECT_FALSE(PythonLiteralParser::parse(std::string(33, '[') + std::string(33, ']')));
  EXPECT_FALSE(PythonLiteralParser::parse(std::string(100000, '[')));
}

TEST(ParserUtilities, Lookups) {
  // The first two entries both name f, and only the second has parameters; the third is flat, with
  // no function wrapper.
  const std::vector<json::Value> tools = {
      json::parse(R"({"type": "function", "function": {"name": "f"}})"),
      json::parse(R"({"type": "function", "function": {"name": "f", "parameters": {"properties": {"n": {"type": "integer"}}}}})"),
      json::parse(R"({"name": "flat", "parameters": {"properties": {"n": {"type": "integer"}}}})"),
  };
  // With no tool list or an empty one, any name counts as declared.
  EXPECT_TRUE(isDeclaredTool("anything", std::nullopt));
  EXPECT_TRUE(isDeclaredTool("anything", std::span<const json::Value>()));
  EXPECT_TRUE(isDeclaredTool("f", tools));
  // flat is neither declared nor given a parameter type, yet converting "42" for it still yields
  // the number 42; for f, the unknown parameter m keeps "42" as a string.
  EXPECT_FALSE(isDeclaredTool("flat", tools));
  // The type for f's n is found even though the first entry also names f and has no parameters.
  EXPECT_EQ(getParameterType("f", "n", tools), "integer");
  EXPECT_FALSE(getParameterType("flat", "n", tools));
  EXPECT_EQ(json::write(convertParameterValue("42", "n", "flat", tools)), "42");
  EXPECT_EQ(json::write(convertParameterValue("42", "m", "f", tools)), R"("42")");
  EXPECT_EQ(json::write(getParameterConfig("flat", tools)), "{}");
  // Sorting makes the comparison independent of the order in which types are returned.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(extractTypesFromSchema(json::parse(R"({"type": ["integer", "null"]})"))),
            (std::vector<std::string>{"integer", "null"}));
  // Types listed for enum come from the kinds of its values, and a missing or empty schema
  // defaults to string.
  EXPECT_EQ(sorted(extractTypesFromSchema(json::parse(R"({"enum": [1, "a", null]})"))),
            (std::vector<std::string>{"integer", "null", "string"}));
  EXPECT_EQ(sorted(extractTypesFromSchema(json::parse(R"({"anyOf": [{"type": "string"}, {"type": "object"}]})"))),
            (std::vector<std::string>{"object", "string"}));
  EXPECT_EQ(extractTypesFromSchema(json::parse("{}")), (std::vector<std::string>{"string"}));
  EXPECT_EQ(extractTypesFromSchema(std::nullopt), (std::vector<std::string>{"string"}));
  // extractName strips surrounding spaces and one matching pair of quotes; mismatched quotes stay,
  // and a lone quote gives an empty name.
  EXPECT_EQ(extractName("  'get_weather' "), "get_weather");
  EXPECT_EQ(extractName("\"x'"), "\"x'");
  EXPECT_EQ(extractName("'"), "");
}

using SK = QwenXMLPayloadScanner::ScanResult::Kind;

TEST(QwenXMLPayloadScanner, ScanTable) {
  struct Case {
    const char* text;
    bool allowMissingClose;
    SK kind;
    std::size_t position;  // end when complete, consumed when malformed
  };
  // An empty function or parameter name, or one holding a space, is malformed, with consumed just
  // past its closing >. Free text inside a function is malformed where it begins, at 13 here. A
  // missing </function> is needMore unless allowMissingClose is set, in which case the payload
  // completes at the end of the text. Text after </function> is not part of the payload.
  const std::vector<Case> cases = {
      {"", false, SK::needMore, 0},
      {"<func", false, SK::needMore, 0},
      {"<fun x", false, SK::malformed, 0},
      {"<function=get_weather", false, SK::needMore, 0},
      {"<function=>", false, SK::malformed, 11},
      {"<function=get weather>", false, SK::malformed, 22},
      {"<function=f>\n<parameter=city>\nParis\n</parameter>\n</function>", false, SK::complete, 60},
      {"<function=f>\n<parameter=a>1</parameter>\n", false, SK::needMore, 0},
      {"<function=f>\n<parameter=a>1</parameter>\n", true, SK::complete, 40},
      {"<function=f>\nhello</function>", false, SK::malformed, 13},
      {"<function=f><parameter=a>1</parameter><", false, SK::needMore, 0},
      {"<function=f><parameter=>1</parameter>", false, SK::malformed, 24},
      {"<function=f><parameter=a b>1</parameter>", false, SK::malformed, 27},
      {"<function=f><parameter=a>1", false, SK::needMore, 0},
      {"<function=f></function> tail", false, SK::complete, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view text = c.text;
    const auto r = QwenXMLPayloadScanner::scan(text, c.allowMissingClose);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == SK::complete) {
      EXPECT_EQ(r.payload.end, c.position);
    }
    if (c.kind == SK::malformed) {
      EXPECT_EQ(r.consumed, c.position);
    }
    // The resumable scan fed at every boundary reaches the same answer.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      QwenXMLPayloadScanner::Incremental inc(0, c.allowMissingClose);
      auto first = inc.scan(text.substr(0, cut));
      const auto last = (first.kind == SK::needMore) ? inc.scan(text) : first;
      // A complete answer on a shorter prefix is not compared, since that prefix may itself be a
      // finished payload.
      if (cut == text.size() || first.kind != SK::complete) {
        EXPECT_EQ(last.kind, c.kind) << "cut " << cut;
      }
    }
  }
  // Parameter values lose one newline after the opening tag and one before the closing tag, so
  // "\n\nParis\n\n" becomes "\nParis\n", while the spaces around " Paris " stay.
  const auto r = QwenXMLPayloadScanner::scan("<function=f>\n<parameter=city>\n\nParis\n\n</parameter><parameter=s> Paris </parameter></function>", false);
  ASSERT_EQ(r.kind, SK::complete);
  const ToolCall call = r.payload.toolCall(std::nullopt);
  EXPECT_EQ(call.arguments().at("city"), JSONValue("\nParis\n"));
  EXPECT_EQ(call.arguments().at("s"), JSONValue(" Paris "));
  // parseCanonical rejects text after </function> but allows trailing whitespace.
  EXPECT_FALSE(QwenXMLPayloadScanner::parseCanonical("<function=f></function> x", std::nullopt, false));
  EXPECT_TRUE(QwenXMLPayloadScanner::parseCanonical("<function=f></function> \n", std::nullopt, false));
}

TEST(QwenXMLPayloadScanner, FramedPayload) {
  // framedPayload trims whitespace and removes the markers when they frame the whole text. Text
  // after the end marker gives no payload, unframed text is returned as it is, and text with a
  // start marker but no end is only trimmed.
  const std::optional<std::string> s("<tool_call>"), e("</tool_call>");
  EXPECT_EQ(QwenXMLPayloadScanner::framedPayload("  <tool_call>\n<function=f>\n</function>\n</tool_call> ", s, e),
            "<function=f>\n</function>");
  EXPECT_FALSE(QwenXMLPayloadScanner::framedPayload("<tool_call><function=f></function></tool_call> and more", s, e));
  EXPECT_EQ(QwenXMLPayloadScanner::framedPayload("<function=f></function>", s, e), "<function=f></function>");
  EXPECT_EQ(QwenXMLPayloadScanner::framedPayload(" a <tool_call> b ", s, e), "a <tool_call> b");
}

TEST(ToolCallFrameScanner, FrameEndsAtEveryChunkBoundary) {
  const std::string unicodeSpace = "\xE3\x80\x80";  // ideographic space, three bytes
  // Each case gives the offset just past the closing </tool_call>, or nullopt when no frame ends.
  // In the first case the end is 11 + 21 (the JSON object) + 1 (newline) + 12 = 45, because a
  // marker inside a JSON string does not end the frame. A marker inside parameter text does not
  // end it either, while text after the JSON object blocks the end. A three-byte ideographic space
  // before the object or before plain text does not prevent a frame end.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"<tool_call>{\"a\": \"</tool_call>\"}\n</tool_call>tail", 45},
      {"<tool_call>{\"a\": 1} x</tool_call>", std::nullopt},
      {"<tool_call>\n<fun", std::nullopt},
      {"x<tool_call>", std::nullopt},
      {"<tool_call><function=f><parameter=a></tool_call></parameter></function></tool_call>", 83},
      {"<tool_call>get_weather<arg_key>a</arg_key></tool_call>", 54},
      {"<tool_call>" + unicodeSpace + "{}" + unicodeSpace + "</tool_call>!", 31},
      {"<tool_call>" + unicodeSpace + "hello</tool_call>", 31},
      {"<tool_call><function=f><parameter=a>\xC3\xA9</parameter></function> </tool_call>", 74},
      {"<tool_call>", std::nullopt},
      {"<tool_call><function=f></function>", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToolCallFrameScanner::frameEnd(text), want);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ToolCallFrameScanner::Incremental inc;
      const auto first = inc.frameEnd(std::string_view(text).substr(0, cut));
      // An early answer must already be the final one; otherwise the same scanner is resumed on
      // the full text.
      if (first) {
        EXPECT_EQ(first, want) << "cut " << cut;
        continue;
      }
      EXPECT_EQ(inc.frameEnd(text), want) << "cut " << cut;
    }
    ToolCallFrameScanner::Incremental bytewise;
    std::optional<std::size_t> got;
    for (std::size_t n = 0; n <= text.size() && !got; ++n) got = bytewise.frameEnd(std::string_view(text).substr(0, n));
    EXPECT_EQ(got, want);
  }
}

TEST(ToolCallFrameScanner, LongFrameIsWalkedOnce) {
  // 64 KiB of parameter text in 4-byte chunks: each call looks at the new bytes only.
  const std::string head = "<tool_call><function=f><parameter=a>";
  const std::string body(65536, 'x');
  const std::string text = head + body + "</parameter></function></tool_call>";
  ToolCallFrameScanner::Incremental inc;
  std::optional<std::size_t> end;
  // The loop stops at the first answer, which must be the full length because the frame closes on
  // the last byte.
  for (std::size_t n = 4; !end && n < text.size() + 4; n += 4) end = inc.frameEnd(std::string_view(text).substr(0, std::min(n, text.size())));
  EXPECT_EQ(end, text.size());
}

}  // namespace

#include <random>

#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace {

// Texts stitched from markers and fragments of every dialect.
std::string randomText(std::mt19937& rng) {
  // The fragments mix dialect markers, JSON and Python punctuation, multi-byte UTF-8 characters
  // and a lone 0xFF byte, which is not valid UTF-8.
  static const std::vector<std::string> pieces = {
      "<tool_call>", "</tool_call>", "<function=", "</function>", "<parameter=", "</parameter>", "f", ">", " ", "\n",
      "{", "}", "[", "]", "(", ")", "\"", "'", "\\", ",", ":", "=", "1", "-", ".", "e", "true", "null", "x",
      "\"name\"", "\"arguments\"", "call:", "<escape>", "<|\"|>", "[TOOL_CALLS]", "[ARGS]", "<invoke name=",
      "</invoke>", "<arg_key>", "<arg_value>", "</arg_value>", "</arg_key>", "<atem:invoke name='f'>",
      "<atem:function_calls>", "</atem:function_calls>", "<|tool_call_argument_begin|>", "\xC3\xA9", "\xE3\x80\x80",
      "\xCC\x81", "\xF0\x9F\x98\x80", "\xFF"};
  // Each text joins 0 to 40 randomly picked fragments, so empty texts occur.
  std::uniform_int_distribution<std::size_t> count(0, 40), pick(0, pieces.size() - 1);
  std::string s;
  for (std::size_t n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

TEST(ToolCallScanners, RandomTextsAgreeAcrossChunkingsAndNeverCrash) {
  // A fixed seed makes the 1500 rounds identical on every run.
  std::mt19937 rng(15);
  for (int round = 0; round < 1500; ++round) {
    std::string text = randomText(rng);
    // Odd rounds start with <tool_call>, so half the texts open a frame.
    if (round % 2) text = "<tool_call>" + text;
    SCOPED_TRACE(text);
    std::uniform_int_distribution<std::size_t> cutAt(0, text.size());
    const std::size_t cut = cutAt(rng);
    const std::string_view view(text);

    ToolCallFrameScanner::Incremental frames;
    auto early = frames.frameEnd(view.substr(0, cut));
    // Each incremental scanner is split at one random cut and must match a one-shot scan; the Qwen
    // XML comparison checks only the kind.
    EXPECT_EQ(early ? early : frames.frameEnd(view), ToolCallFrameScanner::frameEnd(view));

    JSONPrefixScanner prefix;
    auto first = prefix.scan(view.substr(0, cut));
    EXPECT_EQ(first.kind == JSONPrefixScanner::Result::Kind::needMore ? prefix.scan(view) : first,
              JSONPrefixScanner().scan(view));

    QwenXMLPayloadScanner::Incremental xml;
    auto x1 = xml.scan(view.substr(0, cut));
    const auto x2 = x1.kind == QwenXMLPayloadScanner::ScanResult::Kind::needMore ? xml.scan(view) : x1;
    const auto whole = QwenXMLPayloadScanner::scan(view, false);
    EXPECT_EQ(x2.kind, whole.kind);

    // The results of every format's parser and of the two literal parsers are discarded; these
    // calls only have to return without crashing.
    for (auto f : allToolCallFormats) {
      const auto parser = createParser(f);
      (void)parser->parse(text, std::nullopt);
      (void)parser->parseEOS(text, std::nullopt);
    }
    (void)PythonLiteralParser::parse(text);
    (void)BareKeyJSONParser().parse(text);
  }
}

}  // namespace
