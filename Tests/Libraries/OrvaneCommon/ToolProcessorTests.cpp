/*
 * Tests the streaming tool-call processor by feeding model output in chunks and flattening what
 * comes back into one string that can be compared. The run helper builds a fresh processor, pushes
 * each chunk through processChunkOutputs, calls processEOSOutputs once, and then reads the
 * rejected and recovered counters, so every expectation also covers the end-of-stream flush.
 * runEverySplit repeats this for the whole text, for every cut into two pieces, and byte by byte,
 * and demands the same description each time, so chunk boundaries can never change the result. The
 * other tests drive a processor by hand to check what each chunk releases, generated ids, size
 * limits, schema validation and end-of-stream residue.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Libraries/OrvaneCommon/Tool/ToolCallProcessor.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

namespace {
using namespace orvane;
namespace json = platform::json;
using F = ToolCallFormat;
using R = RejectedToolCall::Reason;
using Output = ToolCallProcessor::Output;

// Two declarations: get_weather takes a string city (required) and an integer days and forbids
// other properties, while get_time has no properties; tests pass these whenever a declared-tools
// list is wanted.
std::vector<json::Value> weatherTools() {
  return {json::parse(R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
              "properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
              "required": ["city"], "additionalProperties": false}}})"),
          json::parse(R"({"type": "function", "function": {"name": "get_time", "parameters": {"type": "object",
              "properties": {}}}})")};
}

// Responses merged; calls without their ids; rejections by reason and raw text.
std::string describe(const std::vector<Output>& outputs) {
  // text gathers consecutive Response pieces so that how the processor divides prose among outputs
  // does not change the description.
  std::string out, text;
  // Emits the gathered text as one "R:" entry, with " | " before it unless it is first; it does
  // nothing when no text is pending, so no empty R entries appear.
  auto flush = [&] {
    if (text.empty()) return;
    out += (out.empty() ? "" : " | ") + ("R:" + text);
    text.clear();
  };
  for (const auto& o : outputs) {
    if (auto* r = std::get_if<Output::Response>(&o.value)) {
      text += r->text;
      continue;
    }
    // Pending text is flushed before every call or rejection so order is kept; Response "Hello ",
    // a get_weather call and Response " done" give "R:Hello  | C:get_weather{...} | R: done".
    flush();
    out += out.empty() ? "" : " | ";
    if (auto* c = std::get_if<ToolCall>(&o.value)) {
      // The call id is left out because generated ids differ on every run; arguments go through
      // json::write, so expected strings carry no spaces, as in {"city":"Paris"}.
      out += "C:" + c->name() + json::write(c->function.argumentsObject());
    } else {
      // Any output that is neither a Response nor a ToolCall is read as a RejectedToolCall;
      // std::get throws bad_variant_access if it is not one.
      const auto& x = std::get<RejectedToolCall>(o.value);
      out += "X:" + std::string(rawValue(x.reason)) + ":" + x.rawTextPreview;
    }
  }
  // Catches text that trails the last call or rejection.
  flush();
  return out;
}

// Holds every output of one generation in arrival order, plus the two counters read after the end
// of the stream.
struct Run {
  std::vector<Output> outputs;
  std::int64_t rejected = 0;
  std::int64_t recovered = 0;
};

Run run(F format, const std::optional<std::vector<json::Value>>& tools, ToolCallPolicy policy,
        const std::vector<std::string>& chunks) {
  // A new processor for each run, so no held state carries over between runs.
  ToolCallProcessor p(format, tools, policy);
  Run r;
  for (const auto& c : chunks) {
    auto o = p.processChunkOutputs(c);
    r.outputs.insert(r.outputs.end(), o.begin(), o.end());
  }
  // Anything still held after the last chunk comes out only here, so each expectation includes
  // what the end of the stream releases.
  auto o = p.processEOSOutputs();
  r.outputs.insert(r.outputs.end(), o.begin(), o.end());
  // The counters are read after processEOSOutputs because the end of the stream can add
  // rejections.
  r.rejected = p.rejectedToolCallCount();
  r.recovered = p.recoveredToolCallCount();
  return r;
}

// The whole text in one chunk, cut in two at every byte, and byte by byte: one answer.
std::string runEverySplit(F format, const std::optional<std::vector<json::Value>>& tools, ToolCallPolicy policy,
                          const std::string& text) {
  // The single-chunk result is the reference that every other chunking must match.
  const std::string whole = describe(run(format, tools, policy, {text}).outputs);
  for (std::size_t i = 1; i < text.size(); ++i) {
    // i runs from 1 to size-1, so both pieces are non-empty; a four-byte text is cut at 1, 2 and
    // 3.
    const std::string two = describe(run(format, tools, policy, {text.substr(0, i), text.substr(i)}).outputs);
    EXPECT_EQ(two, whole) << rawValue(format) << " split at " << i << " of: " << text;
    // Stops at the first cut that disagrees, so one fault reports once and not at every later
    // position.
    if (two != whole) break;
  }
  std::vector<std::string> bytes;
  // One chunk per byte, which also splits multi-byte UTF-8 characters across chunks.
  for (char c : text) bytes.emplace_back(1, c);
  EXPECT_EQ(describe(run(format, tools, policy, bytes).outputs), whole) << rawValue(format) << " byte by byte: " << text;
  return whole;
}

// One case: the format, the text, whether the weather tools are declared, and the expected
// description.
struct Transcript {
  F format;
  std::string text;
  bool withTools;
  std::string expected;
};

// Each transcript must give its expected description under runEverySplit, which requires one
// answer for every chunking.
TEST(ToolCallProcessor, TranscriptsGiveOneAnswerAtEveryChunkBoundary) {
  const std::vector<Transcript> cases = {
      {F::json, "Hello <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call> done", false,
       "R:Hello  | C:get_weather{\"city\":\"Paris\"} | R: done"},
      {F::json, "Hello <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call> done", true,
       "R:Hello  | C:get_weather{\"city\":\"Paris\"} | R: done"},
      {F::json, "{\"name\": \"get_time\", \"arguments\": {}} then", false, "C:get_time{} | R: then"},
      {F::json, "sets {a, b} and {\"k\": 1} stay text", false, "R:sets {a, b} and {\"k\": 1} stay text"},
      {F::json, "a < b and c <tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call><tool_call>{\"name\": \"b\", \"arguments\": {}}</tool_call>",
       false, "R:a < b and c  | C:a{} | C:b{}"},
      {F::xmlFunction,
       "Sure.\n<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=days>3</parameter>\n</function>\n</tool_call>",
       true, "R:Sure.\n | C:get_weather{\"city\":\"Paris\",\"days\":3}"},
      {F::qwen35, "<tool_call>\n<function=get_time>\n</function>\n</tool_call>ok", true, "C:get_time{} | R:ok"},
      {F::glm4, "x<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n</tool_call>", true,
       "R:x | C:get_weather{\"city\":\"Paris\"}"},
      {F::gemma, "<start_function_call>call:get_time{}<end_function_call> fine", false, "C:get_time{} | R: fine"},
      {F::gemma4, "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|>", true,
       "C:get_weather{\"city\":\"Paris\"}"},
      {F::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_time:0<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|>",
       false, "C:get_time{}"},
      {F::minimaxM2, "<minimax:tool_call><invoke name=\"get_time\"></invoke></minimax:tool_call>", false, "C:get_time{}"},
      {F::atem,
       "x<atem:function_calls><atem:invoke name=\"get_weather\"><atem:parameter name=\"city\">Paris</atem:parameter></atem:invoke></atem:function_calls>",
       true, "R:x | C:get_weather{\"city\":\"Paris\"}"},
      {F::mistral, "Ok [TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"}", false, "R:Ok  | C:get_weather{\"city\":\"Paris\"}"},
      {F::mistral, "[TOOL_CALLS]get_time[ARGS]{}[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Rome\"}", true,
       "C:get_time{} | C:get_weather{\"city\":\"Rome\"}"},
      {F::lfm2, "Let me look.<|tool_call_start|>[get_weather(city='Paris')]<|tool_call_end|>", true,
       "R:Let me look. | C:get_weather{\"city\":\"Paris\"}"},
      {F::llama3, "{\"name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\"}}", false, "C:get_weather{\"city\":\"Paris\"}"},
      {F::llama3, "<|python_tag|>{\"name\": \"get_time\", \"parameters\": {}}", true, "C:get_time{}"},
      {F::llama3, "The set {a, b} has {\"name\": \"get_time\", \"parameters\": {}} now {x", false,
       "R:The set {a, b} has  | C:get_time{} | R: now {x"},
      {F::llama3, "Use {\"a\": 1} here", true, "R:Use {\"a\": 1} here"},
      {F::gptOSS, "<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>", false, "C:get_time{}"},
      // Foreign dialects and protected text, through the recovery scanner.
      {F::json, "Sure [TOOL_CALLS]get_time[ARGS]{} ok", true, "R:Sure  | C:get_time{} | R: ok"},
      {F::gemma4, "a <tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call> b", true, "R:a  | C:get_time{} | R: b"},
      {F::mistral, "text <function=get_time></function> more", true, "R:text  | C:get_time{} | R: more"},
      {F::json, "<think>hmm <tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call></think>answer", true,
       "R:<think>hmm <tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call></think>answer"},
      {F::json, "```\n<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>\n```\n", true,
       "R:```\n<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>\n```\n"},
  };
  for (const auto& t : cases) {
    // withTools chooses between no declared list (nullopt) and the weather tools; the last block
    // of cases, which goes through recovery, always sets it.
    const auto tools = t.withTools ? std::optional(weatherTools()) : std::nullopt;
    EXPECT_EQ(runEverySplit(t.format, tools, ToolCallPolicy::standard(), t.text), t.expected)
        << rawValue(t.format) << ": " << t.text;
  }
}

// Chunks without markers come back whole in the same call, including "<" and braces, and nothing
// is left for the end of the stream.
TEST(ToolCallProcessor, PlainTextPassesUnchangedInItsChunks) {
  ToolCallProcessor p(F::json, std::nullopt);
  for (const std::string chunk : {"Hello", " world", ", 3 < 4", " and {x}."})
    EXPECT_EQ(describe(p.processChunkOutputs(chunk)), "R:" + chunk);
  EXPECT_TRUE(p.processEOSOutputs().empty());
}

// An id supplied by the model is kept for the first call, every other call gets a generated id,
// and all ids in one generation differ.
TEST(ToolCallProcessor, IdsAreUniqueWithinAGeneration) {
  const std::string call = "<tool_call>{\"id\": \"c1\", \"name\": \"get_time\", \"arguments\": {}}</tool_call>";
  const std::string bare = "<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>";
  // Two calls carry the id "c1" and two carry none.
  const auto r = run(F::json, std::nullopt, ToolCallPolicy::standard(), {call, call, bare, bare});
  std::set<std::string> ids;
  // std::get throws unless every output is a ToolCall, and the id is dereferenced, so each call
  // must carry an id.
  for (const auto& o : r.outputs) ids.insert(*std::get<ToolCall>(o.value).id);
  ASSERT_EQ(r.outputs.size(), 4u);
  // Four distinct ids although two calls said "c1": the repeated "c1" is replaced by a generated
  // id, as the loop below confirms.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(*std::get<ToolCall>(r.outputs[0].value).id, "c1");
  // Ids generated in this format are "call_" followed by 32 lowercase hex digits.
  const std::regex generated("call_[0-9a-f]{32}");
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_TRUE(std::regex_match(*std::get<ToolCall>(r.outputs[i].value).id, generated));

  const auto m = run(F::mistral, std::nullopt, ToolCallPolicy::standard(), {"[TOOL_CALLS]get_time[ARGS]{}"});
  ASSERT_EQ(m.outputs.size(), 1u);
  // Mistral-format ids are nine characters from 0-9 and A-F instead.
  EXPECT_TRUE(std::regex_match(*std::get<ToolCall>(m.outputs[0].value).id, std::regex("[0-9A-F]{9}")));
}

TEST(ToolCallProcessor, OversizedTaggedCandidateIsQuarantinedUntilTheEnd) {
  const std::string huge(70000, 'a');
  ToolCallProcessor p(F::json, std::nullopt);
  // Text before the start tag comes out at once, and the open frame is held.
  EXPECT_EQ(describe(p.processChunkOutputs("before <tool_call>{\"name\": \"get_time\", \"arguments\": \"")), "R:before ");
  // This 70000-byte chunk pushes the held frame past the size limit, and the frame is rejected at
  // once.
  const auto out = p.processChunkOutputs(huge);
  ASSERT_EQ(out.size(), 1u);
  const auto& x = std::get<RejectedToolCall>(out[0].value);
  EXPECT_EQ(x.reason, R::resourceLimitExceeded);
  EXPECT_TRUE(x.isPreviewTruncated);
  // The byte count covers all held text (over 65536) while the preview is cut short.
  EXPECT_GT(x.rawTextByteCount, 65536);
  // After the rejection the rest of the frame, its end tag and even " after" are swallowed, and
  // the end of the stream releases nothing more.
  EXPECT_TRUE(p.processChunkOutputs("\"}}</tool_call> after").empty());
  EXPECT_TRUE(p.processEOSOutputs().empty());
  // The oversized frame counts as exactly one rejection.
  EXPECT_EQ(p.rejectedToolCallCount(), 1);
}

// Llama 3 has no start tag: any brace may open a call.
TEST(ToolCallProcessor, Llama3BracesInProseStreamAsText) {
  ToolCallProcessor p(F::llama3, std::nullopt);
  // "{a" is released in the same chunk and not held as a candidate.
  EXPECT_EQ(describe(p.processChunkOutputs("The set {a")), "R:The set {a");
  EXPECT_EQ(describe(p.processChunkOutputs(", b} has")), "R:, b} has");
  // The brace before "name" starts a candidate, so only " two. Call " is released and the object
  // is held.
  EXPECT_EQ(describe(p.processChunkOutputs(" two. Call {\"name\": \"get_time\", ")), "R: two. Call ");
  // The closing brace completes the call, and text after it in the same chunk follows as a
  // Response.
  EXPECT_EQ(describe(p.processChunkOutputs("\"parameters\": {}} now")), "C:get_time{} | R: now");
  EXPECT_TRUE(p.processEOSOutputs().empty());

  // An unannounced object that never closes is the answer's text, not a quarantined call.
  const std::string open = "{\"note\": \"" + std::string(70000, 'x');
  // A 70000-byte object with no python tag that never closes is released whole as text, together
  // with " end", and counts as no rejection.
  const auto r = run(F::llama3, std::nullopt, ToolCallPolicy::standard(), {open, " end"});
  EXPECT_EQ(describe(r.outputs), "R:" + open + " end");
  EXPECT_EQ(r.rejected, 0);

  // Announced by the python tag, it is rejected and the rest discarded.
  const auto t = run(F::llama3, std::nullopt, ToolCallPolicy::standard(), {"<|python_tag|>" + open, " end"});
  ASSERT_EQ(t.outputs.size(), 1u);
  EXPECT_EQ(std::get<RejectedToolCall>(t.outputs[0].value).reason, R::resourceLimitExceeded);

  // A complete object that is no call: text without the tag, rejected with it.
  EXPECT_EQ(describe(run(F::llama3, std::nullopt, ToolCallPolicy::standard(), {"{\"a\": 1} ok"}).outputs),
            "R:{\"a\": 1} ok");
  // A complete object that is not a call is text without the tag and malformed_syntax after it.
  EXPECT_EQ(describe(run(F::llama3, std::nullopt, ToolCallPolicy::standard(), {"<|python_tag|>{\"a\": 1}"}).outputs),
            "X:malformed_syntax:{\"a\": 1}");
}

// The limit for a bare JSON candidate counts characters and not bytes.
TEST(ToolCallProcessor, BareJSONCandidateIsBoundedInCharacters) {
  // 20000 two-byte characters: over 32768 bytes, under 32768 characters, still held.
  ToolCallProcessor p(F::json, std::nullopt);
  // An opening brace with a key is held as a candidate.
  EXPECT_TRUE(p.processChunkOutputs("{\"note\": \"").empty());
  std::string accented;
  // 20000 copies of a two-byte character make 40000 bytes but only 20000 characters, so the
  // candidate is still held.
  for (int i = 0; i < 20000; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(p.processChunkOutputs(accented).empty());
  // Past the limit the candidate is the answer's text, released whole.
  const std::string more(13000, 'x');
  EXPECT_EQ(describe(p.processChunkOutputs(more)), "R:{\"note\": \"" + accented + more);
  // Once released, no candidate is open, so the closing text passes straight through.
  EXPECT_EQ(describe(p.processChunkOutputs("\"} end")), "R:\"} end");
  EXPECT_EQ(p.rejectedToolCallCount(), 0);
}

TEST(ToolCallProcessor, DeclaredToolsAndValidation) {
  const std::string bad = "<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": 5, \"extra\": 1}}</tool_call>";
  // Standard validation accepts city as a number and the extra property even though the schema
  // forbids both.
  const auto permissive = run(F::json, weatherTools(), ToolCallPolicy::standard(), {bad});
  EXPECT_EQ(describe(permissive.outputs), "C:get_weather{\"city\":5,\"extra\":1}");
  // Strict validation rejects the same call as invalidArguments, keeps the tool name, and gives a
  // detail other than the reason's standard text.
  const auto strict = run(F::json, weatherTools(),
                          {ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict}, {bad});
  ASSERT_EQ(strict.outputs.size(), 1u);
  const auto& x = std::get<RejectedToolCall>(strict.outputs[0].value);
  EXPECT_EQ(x.reason, R::invalidArguments);
  EXPECT_EQ(x.toolName, "get_weather");
  ASSERT_TRUE(x.detail);
  EXPECT_NE(*x.detail, standardDetail(R::invalidArguments));

  // An empty tools list declares nothing: every call is undeclared.
  const auto none = run(F::json, std::vector<json::Value>{}, ToolCallPolicy::standard(),
                        {"<tool_call>{\"id\": \"k\", \"name\": \"get_time\", \"arguments\": {}}</tool_call>"});
  ASSERT_EQ(none.outputs.size(), 1u);
  const auto& u = std::get<RejectedToolCall>(none.outputs[0].value);
  EXPECT_EQ(u.reason, R::undeclaredTool);
  EXPECT_EQ(u.toolName, "get_time");
  EXPECT_EQ(u.callID, "k");
}

TEST(ToolCallProcessor, StreamingRejectionsAndMarkers) {
  const struct {
    F format;
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      // A near-miss of the start tag is rejected and the text around it released.
      {F::json, {"a <tool_calX> b"}, "R:a  | X:malformed_syntax:<tool_calX> | R: b"},
      // A complete frame that is no call, classified.
      {F::json, {"<tool_call>{\"name\": \"f\", \"arguments\": 3}</tool_call>"},
       "X:invalid_arguments:<tool_call>{\"name\": \"f\", \"arguments\": 3}</tool_call>"},
      {F::xmlFunction, {"<tool_call><function=></function></tool_call>"},
       "X:missing_tool_name:<tool_call><function=></function></tool_call>"},
      // Bare JSON that looks like a call but is not one is rejected; one that does not is text.
      {F::json, {"{\"arguments\": {}} x"}, "X:missing_tool_name:{\"arguments\": {}} | R: x"},
      // A stray end tag is stripped from the response.
      {F::json, {"done</tool_call> here"}, "R:done here"},
  };
  // Each case runs through the full chunk and end-of-stream path, with no declared tools and
  // standard policy.
  for (const auto& c : cases)
    EXPECT_EQ(describe(run(c.format, std::nullopt, ToolCallPolicy::standard(), c.chunks).outputs), c.expected)
        << c.chunks[0];
}

// In these cases a trailing "<tool_cal" is an incomplete call while "<tool_ca" and "<to" come back
// as text, and a wrong byte after "<tool_cal" is malformed while one after "<tool_c" is text.
TEST(ToolCallProcessor, EndOfStreamResiduals) {
  const struct {
    F format;
    std::string text;
    std::string expected;
  } cases[] = {
      {F::json, "text <tool_cal", "R:text  | X:incomplete_output:<tool_cal"},
      {F::json, "text <tool_ca", "R:text <tool_ca"},
      {F::json, "text <to", "R:text <to"},
      {F::json, "text <tool_cX", "R:text <tool_cX"},
      {F::json, "text <tool_calX", "R:text  | X:malformed_syntax:<tool_calX"},
      {F::json, "<tool_call>{\"name\": \"get_time\", \"arguments\": {}}", "C:get_time{}"},
      {F::json, "<tool_call>{\"name\": \"get_time\", \"argu", "X:incomplete_output:<tool_call>{\"name\": \"get_time\", \"argu"},
      {F::json, "see {\"a\": [1, 2", "R:see {\"a\": [1, 2"},
      {F::mistral, "[TOOL_CALLS]get_time[ARGS]{\"a\": ", "X:incomplete_output:[TOOL_CALLS]get_time[ARGS]{\"a\": "},
      {F::mistral, "[TOOL_CALLS]get_time[ARGS]{} and [TOOL_CALLS]x] tail",
       "C:get_time{} | R: and  | X:malformed_syntax:[TOOL_CALLS] | R:x] tail"},
      {F::mistral, "text [TOOL_CALL", "R:text  | X:malformed_syntax:[TOOL_CALL"},
      {F::lfm2, "before <|tool_call_start|>[get_time(", "R:before  | X:incomplete_output:<|tool_call_start|>[get_time("},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(run(c.format, std::nullopt, ToolCallPolicy::standard(), {c.text}).outputs), c.expected)
        << rawValue(c.format) << ": " << c.text;

  // Unordered use: the residual comes back only when asked for.
  ToolCallProcessor a(F::json, std::nullopt), b(F::json, std::nullopt);
  // processChunk returns only the text that is safe to release now and holds the possible tag
  // start "<to".
  EXPECT_EQ(a.processChunk("x <to"), std::optional<std::string>("x "));
  // processEOS(true) hands back the held residue, and processEOS(false) in the next lines drops it
  // and returns nullopt.
  EXPECT_EQ(a.processEOS(true), std::optional<std::string>("<to"));
  EXPECT_EQ(b.processChunk("x <to"), std::optional<std::string>("x "));
  EXPECT_EQ(b.processEOS(false), std::nullopt);
}

}  // namespace
