/*
 * Tests the scanner that recovers tool calls written in dialects other than the primary format,
 * and its use inside ToolCallProcessor. make builds a scanner from a format, a recovery policy,
 * tool declarations, declared names and a byte limit; process takes each chunk and returns ordered
 * pieces of plain text, protected text, calls and rejections, and finish releases what is still
 * held. feed and feedEverySplit mirror the processor tests: a fresh scanner for each run and one
 * answer for every chunking. events records how each call was recovered, and recoverEOSPayloads
 * and recoverCompletePayload work on whole strings instead of a stream. Randomised tests check
 * that outputs give back every input byte and that the processor emits nothing after a second end.
 */
#include <gtest/gtest.h>

#include <random>

#include "Libraries/OrvaneCommon/Tool/TextToolCallRecoveryScanner.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallProcessor.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

namespace {
using namespace orvane;
namespace json = platform::json;
using F = ToolCallFormat;
using RP = ToolCallRecoveryPolicy;
using Out = TextToolCallRecoveryOutput;
using Event = ToolCallRecoveryEvent;

// Three declarations; search is a suffix of web_search, which lets the cases check that a name
// must start at a word boundary, as with "xsearch".
std::vector<json::Value> tools() {
  return {json::parse(R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
              "properties": {"city": {"type": "string"}}}}})"),
          json::parse(R"({"type": "function", "function": {"name": "search", "parameters": {"type": "object"}}})"),
          json::parse(R"({"type": "function", "function": {"name": "web_search", "parameters": {"type": "object"}}})")};
}

// std::less<> makes the set transparent, so lookups can take a string_view without building a
// std::string.
std::set<std::string, std::less<>> names() { return {"get_weather", "search", "web_search"}; }

std::unique_ptr<TextToolCallRecoveryScanner> scanner(F format, RP policy) {
  // 65536 is the byte limit for a held candidate; the limit tests pass smaller values directly to
  // make.
  return TextToolCallRecoveryScanner::make(format, policy, tools(), names(), 65536);
}

// T: text, P: protected, C: call, X: rejection; neighbours of one kind merged.
std::string describe(const std::vector<Out>& outputs) {
  // last remembers the previous kind so that runs of T or P merge; calls and rejections always
  // stay separate entries.
  std::string s;
  char last = 0;
  for (const auto& o : outputs) {
    char kind;
    std::string body;
    if (auto* t = std::get_if<Out::Text>(&o.value)) kind = 'T', body = t->text;
    else if (auto* p = std::get_if<Out::ProtectedText>(&o.value)) kind = 'P', body = p->text;
    else if (auto* c = std::get_if<Out::Call>(&o.value)) kind = 'C', body = c->call.name() + json::write(c->call.function.argumentsObject());
    else {
      const auto& x = std::get<Out::Rejected>(o.value);
      // A rejection shows its reason, the tool name in parentheses when it is known, and the raw
      // text it covered.
      kind = 'X', body = std::string(rawValue(x.reason)) + (x.toolName ? "(" + *x.toolName + ")" : "") + ":" + x.rawText;
    }
    // Text "a" followed by Text "b" gives "T:ab", while two calls in a row give two C entries.
    if (kind == last && (kind == 'T' || kind == 'P')) {
      s += body;
    } else {
      s += (s.empty() ? "" : " | ") + std::string(1, kind) + ":" + body;
    }
    last = kind;
  }
  return s;
}

std::string feed(TextToolCallRecoveryScanner& s, const std::vector<std::string>& chunks) {
  std::vector<Out> all;
  for (const auto& c : chunks) {
    auto o = s.process(c);
    all.insert(all.end(), o.begin(), o.end());
  }
  // finish runs once after every chunk, so the description includes what the end of the stream
  // releases.
  auto o = s.finish();
  all.insert(all.end(), o.begin(), o.end());
  return describe(all);
}

// One answer for the whole text, for every cut in two and byte by byte.
std::string feedEverySplit(F format, RP policy, const std::string& text) {
  // A fresh scanner for each run, so held state from one chunking cannot leak into the next.
  const std::string whole = feed(*scanner(format, policy), {text});
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto two = feed(*scanner(format, policy), {text.substr(0, i), text.substr(i)});
    EXPECT_EQ(two, whole) << "split at " << i << ": " << text;
    if (two != whole) break;
  }
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  EXPECT_EQ(feed(*scanner(format, policy), bytes), whole) << "byte by byte: " << text;
  return whole;
}

// make returns null when either the declarations or the names are missing, and a processor gets a
// scanner only when tools are declared.
TEST(TextToolCallRecoveryScanner, NeedsDeclaredNames) {
  EXPECT_FALSE(TextToolCallRecoveryScanner::make(F::json, RP::conservative, std::nullopt, names(), 65536));
  EXPECT_FALSE(TextToolCallRecoveryScanner::make(F::json, RP::conservative, tools(), std::set<std::string, std::less<>>{}, 65536));
  EXPECT_FALSE(ToolCallProcessor(F::json, std::nullopt).hasRecoveryScanner());
  EXPECT_TRUE(ToolCallProcessor(F::json, tools()).hasRecoveryScanner());
}

// Thinking blocks, code fences, inline code, quoted strings and bracketed lists are passed on as
// protected text, and markers inside them are never parsed.
TEST(TextToolCallRecoveryScanner, ProtectedRegionsAndSegmentation) {
  const struct {
    F format;
    RP policy;
    std::string text;
    std::string expected;
  } cases[] = {
      {F::json, RP::conservative, "plain words only", "T:plain words only"},
      {F::json, RP::conservative, "I think <think>maybe <tool_call>{\"name\": \"search\"}</tool_call></think> so",
       "T:I think  | P:<think>maybe <tool_call>{\"name\": \"search\"}</tool_call></think> | T: so"},
      {F::json, RP::conservative, "[THINK]x[/THINK]y", "P:[THINK]x[/THINK] | T:y"},
      {F::json, RP::conservative, "Code:\n```json\n<function=search></function>\n```\nafter",
       "T:Code:\n | P:```json\n<function=search></function>\n``` | T:\nafter"},
      {F::json, RP::conservative, "Code:\n```\n    ```\nstill code\n```\n", "T:Code:\n | P:```\n    ```\nstill code\n``` | T:\n"},
      {F::json, RP::conservative, "a ``x ` <function=f> y`` b", "T:a  | P:``x ` <function=f> y`` | T: b"},
      {F::json, RP::conservative, "~~ not a fence", "T:~~ not a fence"},
      {F::json, RP::conservative, "a 12\" pipe", "T:a 12\" pipe"},
      {F::json, RP::conservative, "say \"<tool_call>\" loudly", "T:say  | P:\"<tool_call>\" | T: loudly"},
      {F::json, RP::conservative, "list [1, [2, 3]] and {\"a\": 1} end", "T:list  | P:[1, [2, 3]] | T: and {\"a\": 1} end"},
      {F::glm4, RP::conservative, "obj {\"a\": 1} end", "T:obj  | P:{\"a\": 1} | T: end"},
      {F::json, RP::conservative, "native <tool_call>{\"name\": \"x\", \"arguments\": {}}</tool_call> next",
       "T:native  | T:<tool_call>{\"name\": \"x\", \"arguments\": {}}</tool_call> | T: next"},
  };
  for (const auto& c : cases) {
    // Neighbouring text pieces merge differently by split; compare merged text.
    std::string got = feedEverySplit(c.format, c.policy, c.text);
    std::string want = c.expected;
    // Text entries can split differently by chunking, so this merges each " | T:" into the entry
    // before it when that entry is also text; "T:native  | T:<tool_call>" becomes "T:native
    // <tool_call>".
    auto squash = [](std::string s) {
      for (std::size_t p; (p = s.find(" | T:")) != std::string::npos;) {
        // Searching back from p-1 finds the separator before this entry; without one, the entry is
        // the first and its kind sits at index 0.
        const std::size_t prev = s.rfind(" | ", p - 1);
        const std::size_t kindAt = prev == std::string::npos ? 0 : prev + 3;
        // Stops at the first text entry that follows a non-text entry and leaves later separators
        // as they are; both sides are squashed the same way.
        if (s[kindAt] != 'T') break;
        s.erase(p, 5);
      }
      return s;
    };
    EXPECT_EQ(squash(got), squash(want)) << c.text;
  }
}

TEST(TextToolCallRecoveryScanner, ExplicitCandidatesAndEvents) {
  // gemma4 is the primary format here, so a JSON <tool_call> frame is a foreign dialect that the
  // scanner recovers.
  auto s = scanner(F::gemma4, RP::conservative);
  EXPECT_EQ(feed(*s, {"x <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call> y"}),
            "T:x  | C:get_weather{\"city\":\"Paris\"} | T: y");
  ASSERT_EQ(s->events().size(), 1u);
  // The single event records the name, the primary format, the frame dialect, an alternate-dialect
  // repair, and false for being incomplete at the end.
  EXPECT_EQ(s->events()[0], (Event{"get_weather", std::nullopt, F::gemma4, Event::Dialect::toolCallFrame,
                                   Event::Repair::alternateDialect, false}));

  const struct {
    F format;
    RP policy;
    std::string text;
    std::string expected;
  } cases[] = {
      {F::gemma4, RP::conservative, "<tool_call>{\"name\": \"nope\", \"arguments\": {}}</tool_call>",
       "X:undeclared_tool(nope):<tool_call>{\"name\": \"nope\", \"arguments\": {}}</tool_call>"},
      {F::gemma4, RP::conservative, "<tool_call>hello</tool_call>", "X:malformed_syntax:<tool_call>hello</tool_call>"},
      {F::gemma4, RP::conservative, "<tool_call>{\"name\": \"search\", \"arguments\": {}",
       "X:incomplete_output:<tool_call>{\"name\": \"search\", \"arguments\": {}"},
      {F::gemma4, RP::conservative, "<tool_call>{\"name\": \"search\", \"arguments\": {}}",
       "X:incomplete_output(search):<tool_call>{\"name\": \"search\", \"arguments\": {}}"},
      {F::gemma4, RP::permissive, "<tool_call>{\"name\": \"search\", \"arguments\": {}}", "C:search{}"},
      {F::json, RP::conservative, "a [TOOL_CALLS]search[CALL_ID]k9[ARGS]{\"q\": 1} b", "T:a  | C:search{\"q\":1} | T: b"},
      {F::json, RP::conservative, "<function=get_weather><parameter=city>Rome</parameter></function>",
       "C:get_weather{\"city\":\"Rome\"}"},
      {F::json, RP::conservative, "<|tool_call>call:search{q:<|\"|>x<|\"|>}<tool_call|>", "C:search{\"q\":\"x\"}"},
      {F::json, RP::conservative, "<|tool_call>call:search<tool_call|>", "X:malformed_syntax:<|tool_call>call:search<tool_call|>"},
      // Declared names followed by [ARGS] are recovered only under permissive.
      {F::json, RP::conservative, "ok web_search[ARGS]{\"q\": 2}", "T:ok web_search[ARGS]{\"q\": 2}"},
      {F::json, RP::permissive, "ok web_search[ARGS]{\"q\": 2} done", "T:ok  | C:web_search{\"q\":2} | T: done"},
      {F::json, RP::permissive, "xsearch[ARGS]{\"q\": 2}", "T:xsearch[ARGS]{\"q\": 2}"},
      {F::json, RP::permissive, "search[ARGS]{bad json}", "T:search[ARGS]{bad json}"},
      // The primary format's own marker is native, never a recovery.
      {F::gemma4, RP::conservative, "<|tool_call>call:search{}<tool_call|>", "T:<|tool_call>call:search{}<tool_call|>"},
      // Disabled: no foreign marker is recognised.
      {F::json, RP::disabled, "[TOOL_CALLS]search[ARGS]{}", "T:[TOOL_CALLS]search[ARGS]{}"},
  };
  // Each case must also give the same answer for every chunking.
  for (const auto& c : cases) EXPECT_EQ(feedEverySplit(c.format, c.policy, c.text), c.expected) << rawValue(c.policy) << ": " << c.text;

  // Permissive policy accepts a frame whose close tag never came; its event records a
  // missing-outer-close repair made at the end of the stream.
  auto p = scanner(F::gemma4, RP::permissive);
  feed(*p, {"<tool_call>{\"name\": \"search\", \"arguments\": {}}"});
  ASSERT_EQ(p->events().size(), 1u);
  EXPECT_EQ(p->events()[0].repair, Event::Repair::missingOuterClose);
  EXPECT_TRUE(p->events()[0].wasIncompleteAtEOS);
}

TEST(TextToolCallRecoveryScanner, WaitingCandidatesAndLimits) {
  auto s = scanner(F::json, RP::conservative);
  // The candidate opened by [TOOL_CALLS] is held; nothing comes out until its JSON closes in the
  // third chunk.
  EXPECT_EQ(describe(s->process("a [TOOL_CALLS]search[ARGS]{\"q\": ")), "T:a ");
  EXPECT_EQ(describe(s->process("\"long text")), "");
  EXPECT_EQ(describe(s->process("\"} b")), "C:search{\"q\":\"long text\"} | T: b");

  // With a 64-byte limit the 80-byte argument run is rejected as soon as it passes the limit, and
  // the rejection keeps the tool name.
  auto small = TextToolCallRecoveryScanner::make(F::json, RP::conservative, tools(), names(), 64);
  EXPECT_EQ(describe(small->process("<|tool_call>call:search{q:" + std::string(80, 'x'))),
            "X:resource_limit_exceeded(search):<|tool_call>call:search{q:" + std::string(80, 'x'));
  EXPECT_EQ(describe(small->process("<tool_call>{}</tool_call>")), "P:<tool_call>{}</tool_call>");
}

TEST(TextToolCallRecoveryScanner, PayloadRecovery) {
  auto s = scanner(F::json, RP::conservative);
  // The undeclared "nope" is dropped without an event, so two calls and two events remain, the
  // first of them Mistral.
  const auto two = s->recoverEOSPayloads("[TOOL_CALLS]search[ARGS]{} [TOOL_CALLS]nope[ARGS]{} [TOOL_CALLS]get_weather[ARGS]{\"city\": \"x\"}");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name(), "search");
  EXPECT_EQ(two[1].name(), "get_weather");
  EXPECT_EQ(s->events().size(), 2u);
  EXPECT_EQ(s->events()[0].dialect, Event::Dialect::mistral);

  // An unclosed frame with false gives nothing, while a closed frame with true is recovered, and
  // the flag is stored as the event's wasIncompleteAtEOS.
  EXPECT_FALSE(s->recoverCompletePayload("<tool_call>{\"name\": \"search\", \"arguments\": {}}", false));
  auto frame = s->recoverCompletePayload("<tool_call>{\"name\": \"search\", \"arguments\": {}}</tool_call>", true);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(s->events().back().wasIncompleteAtEOS);

  // Under the disabled policy neither method recovers anything.
  auto off = scanner(F::json, RP::disabled);
  EXPECT_FALSE(off->recoverCompletePayload("<tool_call>{\"name\": \"search\", \"arguments\": {}}</tool_call>", false));
  EXPECT_TRUE(off->recoverEOSPayloads("[TOOL_CALLS]search[ARGS]{}").empty());
}

TEST(ToolCallProcessor, RecoveryThroughTheProcessor) {
  // runAll joins calls as "C:name " with response text, leaves out rejections, and pairs the
  // result with the processor's recovered count.
  auto runAll = [](RP policy, F format, const std::vector<std::string>& chunks) {
    ToolCallProcessor p(format, tools(), {policy, ToolCallValidationPolicy::permissive});
    std::string s;
    for (const auto& c : chunks)
      for (const auto& o : p.processChunkOutputs(c))
        if (auto* call = std::get_if<ToolCall>(&o.value)) s += "C:" + call->name() + " ";
        else if (auto* r = std::get_if<ToolCallProcessor::Output::Response>(&o.value)) s += r->text;
    for (const auto& o : p.processEOSOutputs())
      if (auto* call = std::get_if<ToolCall>(&o.value)) s += "C:" + call->name() + " ";
      else if (auto* r = std::get_if<ToolCallProcessor::Output::Response>(&o.value)) s += r->text;
    return std::make_pair(s, p.recoveredToolCallCount());
  };
  const std::string foreign = "Let me check. [TOOL_CALLS]search[ARGS]{\"q\": \"x\"}";
  EXPECT_EQ(runAll(RP::conservative, F::json, {foreign}), std::make_pair(std::string("Let me check. C:search "), std::int64_t(1)));
  // With recovery disabled nothing is counted and the foreign text comes out unchanged.
  EXPECT_EQ(runAll(RP::disabled, F::json, {foreign}).second, 0);
  EXPECT_EQ(runAll(RP::disabled, F::json, {foreign}).first, foreign);
  // A native frame whose content the native parser cannot read is recovered as another dialect.
  EXPECT_EQ(runAll(RP::conservative, F::json, {"<tool_call><function=search></function></tool_call>"}),
            std::make_pair(std::string("C:search "), std::int64_t(1)));
  // Reasoning is passed on whole, never parsed.
  EXPECT_EQ(runAll(RP::permissive, F::json, {"<think>[TOOL_CALLS]search[ARGS]{}</think>ok"}),
            std::make_pair(std::string("<think>[TOOL_CALLS]search[ARGS]{}</think>ok"), std::int64_t(0)));
}

}  // namespace

namespace {

// Random texts built from marker fragments, fed in random pieces.
std::vector<std::string> randomTexts(std::size_t count, unsigned seed) {
  // Fragments include partial markers, quotes, a backslash and a two-byte character, so random
  // mixes hit tag starts and character boundaries.
  static const char* fragments[] = {
      "<tool_call>", "</tool_call>", "{", "}", "\"name\": \"search\"", "\"arguments\": {}", ", ", "[TOOL_CALLS]",
      "[ARGS]", "[CALL_ID]", "search", "web_search", "<think>", "</think>", "[THINK]", "```", "`", "~~~", "\n", "    ",
      " ", "a", "<function=search>", "</function>", "<parameter=q>", "</parameter>", "<|tool_call>", "<tool_call|>",
      "call:search{", "<|\"|>", "<|python_tag|>", "[", "]", "\\", "\"", "\xC3\xA9", "<tool_ca", "12", ">", "<"};
  // A fixed seed makes each run produce the same texts.
  std::mt19937 rng(seed);
  // Each text has 1 to 40 fragments picked uniformly.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1), len(1, 40);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    for (std::size_t n = len(rng); n > 0; --n) s += fragments[pick(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> randomPieces(const std::string& text, std::mt19937& rng) {
  std::vector<std::string> pieces;
  // Pieces are 1 to 7 bytes, so markers are often cut across chunks.
  std::uniform_int_distribution<std::size_t> step(1, 7);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::min(step(rng), text.size() - i);
    // Keep UTF-8 characters whole, as a detokenizer does.
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    pieces.push_back(text.substr(i, n));
    i += n;
  }
  return pieces;
}

TEST(TextToolCallRecoveryScanner, OutputsReproduceTheInput) {
  // One generator is shared by all texts, so each text's pieces depend on how many draws came
  // before it.
  std::mt19937 rng(7);
  for (const auto& text : randomTexts(300, 1)) {
    for (auto policy : allToolCallRecoveryPolicies) {
      for (auto format : {F::json, F::gemma4, F::mistral, F::llama3, F::lfm2}) {
        // A 48-byte limit makes resource-limit rejections frequent among these short texts.
        auto s = TextToolCallRecoveryScanner::make(format, policy, tools(), names(), 48);
        std::string joined;
        auto collect = [&](const std::vector<Out>& outs) {
          for (const auto& o : outs) {
            if (auto* t = std::get_if<Out::Text>(&o.value)) joined += t->text;
            else if (auto* p = std::get_if<Out::ProtectedText>(&o.value)) joined += p->text;
            else if (auto* c = std::get_if<Out::Call>(&o.value)) joined += c->rawText;
            else joined += std::get<Out::Rejected>(o.value).rawText;
          }
        };
        for (const auto& piece : randomPieces(text, rng)) collect(s->process(piece));
        collect(s->finish());
        // ASSERT stops the test at the first text whose bytes are not given back.
        ASSERT_EQ(joined, text) << rawValue(format) << " " << rawValue(policy);
      }
    }
  }
}

TEST(ToolCallProcessor, RandomMarkerSoupNeverFaults) {
  std::mt19937 rng(11);
  for (const auto& text : randomTexts(200, 2)) {
    for (auto format : allToolCallFormats) {
      for (bool withTools : {false, true}) {
        // Permissive recovery combined with strict validation gives the most paths through the
        // processor.
        ToolCallProcessor p(format, withTools ? std::optional(tools()) : std::nullopt,
                            {ToolCallRecoveryPolicy::permissive, ToolCallValidationPolicy::strict});
        std::size_t outputs = 0;
        for (const auto& piece : randomPieces(text, rng)) outputs += p.processChunkOutputs(piece).size();
        outputs += p.processEOSOutputs().size();
        // Nothing is held after the end: a second end gives nothing.
        EXPECT_TRUE(p.processEOSOutputs().empty()) << rawValue(format) << ": " << text;
        // Caps the output count at one per input byte plus two.
        EXPECT_LE(outputs, text.size() + 2);
      }
    }
  }
}

}  // namespace
