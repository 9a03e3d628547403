/*
 * Tests token stream decoders for tool-call formats: stop strings, sink refusal, policy raw values
 * and equality, format inference from a model directory, and prompt-cache counts. PieceTokenizer
 * treats each id as one piece of text. The decode helper pushes pieces as ids 0 to n-1 into a
 * decoder, records each event's kind, and can refuse events after a set count. Each test then
 * compares the text and the order of event kinds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/Tool/StandardTokenStreamDecoder.h"
#include "Libraries/OrvaneCommon/Tool/TokenizerToolCallConfiguration.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"
#include "Platform/JSON/Parser.h"

namespace {
using namespace orvane;
using F = ToolCallFormat;
using Event = TokenStreamEvent;

// Each id is one piece of text; decoding concatenates them.
class PieceTokenizer : public Tokenizer {
 public:
  explicit PieceTokenizer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string s;
    for (auto id : ids) s += pieces_.at(static_cast<std::size_t>(id));
    return s;
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view t) const override {
    for (std::size_t i = 0; i < pieces_.size(); ++i)
      if (pieces_[i] == t) return static_cast<std::int64_t>(i);
    return std::nullopt;
  }
  // pieces_.at throws for an id outside the piece list.
  std::optional<std::string> convertIdToToken(std::int64_t id) const override { return pieces_.at(id); }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>&, const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    throw TokenizerError::missingChatTemplate();
  }

 private:
  std::vector<std::string> pieces_;
};

struct Decoded {
  std::string text;    // responses joined
  std::vector<std::string> kinds;
  // Stays true unless a push returned false; finished stays true when finish is never reached.
  bool pushedToEnd = true;
  bool finished = true;
};

// Pushes the pieces as tokens 0..n-1 (the tokenizer's own order) and finishes.
Decoded decode(F format, const std::vector<std::string>& pieces, const std::set<std::string>& stops,
               int refuseAfter = -1) {
  auto tok = std::make_shared<PieceTokenizer>(pieces);
  auto decoder = makeTokenStreamDecoder(format, tok, std::nullopt, stops);
  Decoded d;
  int count = 0;
  // Returns false once the event count reaches refuseAfter; with refuseAfter 1 the very first
  // event is refused, and -1 never refuses.
  const TokenStreamEventSink sink = [&](const Event& e) {
    if (auto* r = std::get_if<Event::Response>(&e.value)) d.text += r->text, d.kinds.push_back("response");
    else if (std::holds_alternative<ToolCall>(e.value)) d.kinds.push_back("toolCall");
    else if (std::holds_alternative<RejectedToolCall>(e.value)) d.kinds.push_back("rejected");
    else if (std::holds_alternative<Event::Stop>(e.value)) d.kinds.push_back("stop");
    ++count;
    return refuseAfter < 0 || count < refuseAfter;
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A refused push ends decoding at once, without calling finish.
    if (!decoder->push(static_cast<std::int64_t>(i), sink)) {
      d.pushedToEnd = false;
      return d;
    }
  }
  d.finished = decoder->finish(sink);
  return d;
}

TEST(StandardTokenStreamDecoder, PlainTextAndDefaults) {
  auto tok = std::make_shared<PieceTokenizer>(std::vector<std::string>{"a"});
  for (auto f : allToolCallFormats) {
    // Without stop strings, no format gets a protocol decoder, and the general decoder adds no
    // stop tokens, does not take them and starts outside reasoning.
    EXPECT_EQ(makeProtocolTokenStreamDecoder(f, tok, std::nullopt, {}), nullptr) << rawValue(f);
    auto d = makeTokenStreamDecoder(f, tok, std::nullopt, {});
    EXPECT_TRUE(d->additionalStopTokenIDs().empty());
    EXPECT_FALSE(d->receivesStopTokens());
    EXPECT_FALSE(d->isInsideReasoning());
  }
  const auto d = decode(F::json, {"Hello", ",", " wor", "ld", "."}, {});
  EXPECT_EQ(d.text, "Hello, world.");
  EXPECT_EQ(d.kinds.size(), 5u);  // one response per piece: nothing held back
  EXPECT_TRUE(d.finished);
}

TEST(StandardTokenStreamDecoder, StopStrings) {
  // Split over tokens: held back, then stop; the stop string and what follows never appear.
  auto d = decode(F::json, {"Answer", " 4", "2<", "|en", "d|>", " more"}, {"<|end|>"});
  EXPECT_EQ(d.text, "Answer 42");
  EXPECT_EQ(d.kinds.back(), "stop");
  EXPECT_FALSE(d.pushedToEnd);
  // A match at the very start of the held text: no response before the stop.
  d = decode(F::json, {"<|en", "d|>"}, {"<|end|>"});
  EXPECT_EQ(d.kinds, std::vector<std::string>{"stop"});
  // Held text that never completes the stop string is delivered by finish.
  d = decode(F::json, {"x <|e"}, {"<|end|>"});
  EXPECT_EQ(d.text, "x <|e");
  EXPECT_TRUE(d.finished);
  // A tool call before the stop string is still emitted, in order.
  d = decode(F::json, {"<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>", "STOP"}, {"STOP"});
  EXPECT_EQ(d.kinds, (std::vector<std::string>{"toolCall", "stop"}));
}

TEST(StandardTokenStreamDecoder, SinkRefusalStopsAtOnce) {
  // Two calls in one piece; the sink takes only the first.
  const auto d = decode(F::json,
                        {"<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>"
                         "<tool_call>{\"name\": \"b\", \"arguments\": {}}</tool_call>"},
                        {}, 1);
  EXPECT_EQ(d.kinds, std::vector<std::string>{"toolCall"});
  EXPECT_FALSE(d.pushedToEnd);
  // Refusal during finish reports false.
  const auto e = decode(F::mistral, {"[TOOL_CALLS]a[ARGS]{}[TOOL_CALLS]b[ARGS]{}"}, {}, 1);
  EXPECT_EQ(e.kinds, std::vector<std::string>{"toolCall"});
  EXPECT_FALSE(e.finished);
}

TEST(ToolCallPolicy, RawValuesAndEquality) {
  // Each raw value maps back to its policy; the mapping is case-sensitive, so "Conservative" and
  // "" give none.
  for (auto p : allToolCallRecoveryPolicies) EXPECT_EQ(toolCallRecoveryPolicyFromRawValue(rawValue(p)), p);
  for (auto p : allToolCallValidationPolicies) EXPECT_EQ(toolCallValidationPolicyFromRawValue(rawValue(p)), p);
  EXPECT_FALSE(toolCallRecoveryPolicyFromRawValue("Conservative"));
  EXPECT_FALSE(toolCallValidationPolicyFromRawValue(""));
  EXPECT_EQ(recoveryDialectFromRawValue("declared_args"), ToolCallRecoveryEvent::Dialect::declaredArgs);
  EXPECT_EQ(recoveryRepairFromRawValue("missing_outer_close"), ToolCallRecoveryEvent::Repair::missingOuterClose);
  const auto standard = ToolCallPolicy::standard();
  EXPECT_EQ(standard.recovery, ToolCallRecoveryPolicy::conservative);
  EXPECT_EQ(standard.validation, ToolCallValidationPolicy::permissive);
  // Policies differing only in validation compare unequal and hash differently.
  const ToolCallPolicy strict(ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict);
  EXPECT_NE(standard, strict);
  EXPECT_NE(standard.hash(), strict.hash());
  const ToolCallRecoveryEvent a{"f", std::nullopt, F::json, ToolCallRecoveryEvent::Dialect::mistral,
                                ToolCallRecoveryEvent::Repair::alternateDialect, false};
  // Equality covers callID, where std::nullopt and "" differ, and wasIncompleteAtEOS.
  auto b = a;
  b.callID = "";
  EXPECT_NE(a, b);
  b = a;
  b.wasIncompleteAtEOS = true;
  EXPECT_NE(a, b);
}

class FormatInference : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory per process id, cleared before and after each test so no file leaks between
    // tests.
    dir_ = std::filesystem::temp_directory_path() / ("toolb-inference-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // Resolves from the files in the test directory, given the model's own format.
  std::optional<F> resolve(std::optional<F> model) { return resolvedToolCallFormat(dir_.string(), model); }
  std::filesystem::path dir_;
};

TEST_F(FormatInference, SignatureTable) {
  // The minimax text also holds the plain json markers but resolves to minimaxM2; "<|tool_call>"
  // without its closing form and "<tool_call>" without a name give none; the literal and escaped
  // newline both give xmlFunction.
  const std::pair<std::string, std::optional<F>> cases[] = {
      {"<minimax:tool_call> <tool_call> tool_call.name", F::minimaxM2},
      {"<|tool_call> ... <tool_call|>", F::gemma4},
      {"<|tool_call> only", std::nullopt},
      {"<start_function_call>", F::gemma},
      {"<arg_key>", F::glm4},
      {"<|tool_list_start|>", F::lfm2},
      {"<tool_call>\n<function=", F::xmlFunction},
      {"<tool_call>\\n<function=", F::xmlFunction},
      {"<|tool_calls_section_begin|>", F::kimiK2},
      {"[TOOL_CALLS]", F::mistral},
      {"<tool_call>{{ tool_call.name }}", F::json},
      {"<tool_call> alone", std::nullopt},
  };
  for (const auto& [text, format] : cases) EXPECT_EQ(inferredToolCallFormat(text), format) << text;
  // "JSON" in capitals maps to json, "qwen3_coder" maps to xmlFunction, and "hermes" maps to
  // nothing.
  EXPECT_EQ(toolCallFormatFromToolParserType("JSON"), F::json);
  EXPECT_EQ(toolCallFormatFromToolParserType("qwen3_coder"), F::xmlFunction);
  EXPECT_EQ(toolCallFormatFromToolParserType("hermes"), std::nullopt);
}

TEST_F(FormatInference, ResolvedPrecedence) {
  // With no files, the model's format, or none, is returned unchanged.
  EXPECT_EQ(resolve(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve(F::llama3), F::llama3);

  write("chat_template.jinja", "<tool_call>{{ tool_call.name }}</tool_call>");
  // The template file overrides llama3 but leaves qwen35, gptOSS and atem as given.
  EXPECT_EQ(resolve(std::nullopt), F::json);
  EXPECT_EQ(resolve(F::qwen35), F::qwen35);
  EXPECT_EQ(resolve(F::gptOSS), F::gptOSS);
  EXPECT_EQ(resolve(F::atem), F::atem);
  EXPECT_EQ(resolve(F::llama3), F::json);

  // The config's template wins over the file; named lists prefer "tool_use".
  write("tokenizer_config.json", R"({"chat_template": [{"name": "default", "template": "x"},
                                    {"name": "tool_use", "template": "<arg_key>"}]})");
  EXPECT_EQ(resolve(F::qwen35), F::glm4);
  write("tokenizer_config.json", R"({"chat_template": [{"name": "other", "template": "<arg_key>"}]})");
  EXPECT_EQ(resolve(std::nullopt), F::json);  // neither name: the .jinja file

  // An explicit parser type wins, even over a channel format.
  write("tokenizer_config.json", R"({"tool_parser_type": "mistral", "chat_template": "<arg_key>"})");
  EXPECT_EQ(resolve(F::gptOSS), F::mistral);
  write("tokenizer_config.json", R"({"tool_parser_type": "unknown", "chat_template": "<arg_key>"})");
  // An unknown parser type is ignored and the template decides.
  EXPECT_EQ(resolve(std::nullopt), F::glm4);

  // A malformed member drops the whole file, parser type included.
  write("tokenizer_config.json", R"({"tool_parser_type": "mistral", "chat_template": [{"name": "x"}]})");
  EXPECT_EQ(resolve(std::nullopt), F::json);
  write("tokenizer_config.json", "{not json");
  // An unparsable config is also dropped, leaving the .jinja file to decide.
  EXPECT_EQ(resolve(std::nullopt), F::json);
}

}  // namespace

namespace {

TEST(ToolCallFormatPromptCache, StructuredToolCallCount) {
  namespace json = platform::json;
  const std::vector<json::Value> chat = {
      json::parse(R"({"role": "user", "content": "hi", "tool_calls": [{}]})"),
      json::parse(R"({"role": "assistant", "content": "", "tool_calls": [{}, {}, {}]})"),
      json::parse(R"({"role": "tool", "content": "42"})"),
      json::parse(R"({"role": "assistant", "content": "done"})")};
  // The same chat counts differently by format: 1 for gptOSS, 3 for atem and none for llama3; the
  // user message carries one entry and the assistant three.
  EXPECT_EQ(promptCacheStructuredToolCallCount(F::gptOSS, chat), 1);
  EXPECT_EQ(promptCacheStructuredToolCallCount(F::atem, chat), 3);
  EXPECT_EQ(promptCacheStructuredToolCallCount(F::llama3, chat), 0);
  PieceTokenizer tok({"a"});
  // Neither gptOSS nor json yields reuse rules with this tokenizer.
  EXPECT_TRUE(promptCacheReuseRules(F::gptOSS, tok).empty());
  EXPECT_TRUE(promptCacheReuseRules(F::json, tok).empty());
}

}  // namespace
