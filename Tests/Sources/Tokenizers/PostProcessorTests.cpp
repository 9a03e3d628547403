#include "Sources/Tokenizers/PostProcessor.h"

#include "Sources/Tokenizers/TokenizerError.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;
using pipeline_test::json;
using Tokens = std::vector<std::string>;

namespace {
// The single template puts <s> before sequence A. The pair template gives <s> A </s> B, with no
// closing </s> after B. type_id may be left out in the pair entries.
const char* kTemplate = R"({"type": "TemplateProcessing",
  "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
  "pair": [{"SpecialToken": {"id": "<s>"}}, {"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}},
           {"Sequence": {"id": "B"}}]})";
// b is null for a single sequence. special set to false asks for the output without the added
// special tokens.
Tokens run(std::string_view config, const Tokens& a, const Tokens* b, bool special) {
  auto p = PostProcessorFactory::fromConfig(json(config));
  if (!p) throw std::runtime_error("no post-processor");
  return p->postProcess(a, b, special);
}
std::string errorOf(std::string_view config) {
  try {
    PostProcessorFactory::fromConfig(json(config));
  } catch (const TokenizerConfigurationError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// Each row names the first missing or invalid key. The RoBERTa cls written as [0, "<s>"] counts as
// missing, because the pair must be a token followed by an id.
TEST(PostProcessor, FactoryAnswersNoneOrConfigurationErrors) {
  EXPECT_EQ(PostProcessorFactory::fromConfig(Config()), nullptr);
  struct Case {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"type": "Template"})", "Unsupported PostProcessor type: Template"},
      {R"({"type": "Sequence", "processors": [{"type": "Nope"}]})", "Unsupported PostProcessor type: Nope"},
      {R"({"type": "TemplateProcessing", "pair": []})", "Missing `single` processor configuration"},
      {R"({"type": "TemplateProcessing", "single": []})", "Missing `pair` processor configuration"},
      {R"({"type": "BertProcessing", "cls": ["[CLS]", 101]})", "Missing `sep` processor configuration"},
      {R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": [0, "<s>"]})", "Missing `cls` processor configuration"},
      {R"({"type": "Sequence"})", "Missing `processors` configuration"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.config), c.message);
}

TEST(PostProcessor, Cases) {
  const char* bert = R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})";
  const char* roberta = R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})";
  const char* robertaNoPrefix =
      R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "add_prefix_space": false})";
  // empty stands for a pair with no tokens. The rows show that it adds nothing, not even the extra
  // [SEP] or </s> marks.
  Tokens a{"Hello"}, b{"you"}, empty;
  struct Case {
    const char* config;
    Tokens in;
    const Tokens* pair;
    bool special;
    Tokens out;
  } cases[] = {
      {kTemplate, a, nullptr, true, {"<s>", "Hello"}},
      {kTemplate, a, nullptr, false, {"Hello"}},
      {kTemplate, a, &b, true, {"<s>", "Hello", "</s>", "you"}},
      {bert, a, nullptr, true, {"[CLS]", "Hello", "[SEP]"}},
      {bert, a, &b, true, {"[CLS]", "Hello", "[SEP]", "you", "[SEP]"}},
      {bert, a, &empty, true, {"[CLS]", "Hello", "[SEP]"}},
      {bert, a, &b, false, {"Hello", "you"}},
      {roberta, a, &b, true, {"<s>", "Hello", "</s>", "</s>", "you", "</s>"}},
      {roberta, a, &empty, true, {"<s>", "Hello", "</s>"}},
      {roberta, {"   hi  "}, nullptr, false, {" hi "}},
      {robertaNoPrefix, {"   hi  "}, nullptr, false, {"hi"}},
      {roberta, {" ", "  "}, nullptr, false, {" ", ""}},
      {R"({"type": "ByteLevel", "add_prefix_space": true})", {"Ġa"}, nullptr, true, {"Ġa"}},
      {R"({"type": "ByteLevel"})", {"a"}, &b, false, {"a", "you"}},  // a pair is never dropped
  };
  // RoBERTa trims whitespace from the tokens: "   hi  " becomes " hi " with the default prefix
  // space and "hi" when add_prefix_space is false, and "  " becomes "". ByteLevel returns the
  // tokens unchanged, and both tokenizers keep the pair when special tokens are off.
  for (const auto& c : cases) EXPECT_EQ(run(c.config, c.in, c.pair, c.special), c.out) << c.config;
  // ByteLevel runs first and the template second, so the template receives the pair unchanged.
  std::string sequence = std::string(R"({"type": "Sequence", "processors": [{"type": "ByteLevel"}, )") + kTemplate + "]}";
  EXPECT_EQ(run(sequence, a, nullptr, true), (Tokens{"<s>", "Hello"}));
  // The pair passes the byte-level stage and reaches the template.
  EXPECT_EQ(run(sequence, a, &b, true), (Tokens{"<s>", "Hello", "</s>", "you"}));
  // An empty processor list returns the input tokens as they are.
  EXPECT_EQ(run(R"({"type": "Sequence", "processors": []})", a, nullptr, true), a);
}
