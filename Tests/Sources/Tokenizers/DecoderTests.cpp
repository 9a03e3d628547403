/*
 * Builds decoders from inline JSON and checks both factory errors and decoded output. The run
 * helper can pass an added-token set, which changes how ByteLevel groups its output. The errorOf
 * helper returns the configuration error text. Both tests are tables, so a new decoder behaviour
 * needs only one more row.
 */
#include "Sources/Tokenizers/Decoder.h"

#include "Sources/Tokenizers/TokenizerError.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;
using pipeline_test::json;
using Tokens = std::vector<std::string>;

namespace {
// run throws a runtime_error when the factory gives no decoder. A row whose configuration builds
// nothing then fails with a clear error instead of dereferencing null.
Tokens run(std::string_view config, const Tokens& tokens, const AddedTokenSet* added = nullptr) {
  auto d = DecoderFactory::fromConfig(json(config), added);
  if (!d) throw std::runtime_error("no decoder");
  return d->decode(tokens);
}
// Only TokenizerConfigurationError is caught, so any other exception escapes and fails the test. A
// configuration that builds returns the empty string, which never equals an expected message.
std::string errorOf(std::string_view config) {
  try {
    DecoderFactory::fromConfig(json(config));
  } catch (const TokenizerConfigurationError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(Decoder, FactoryAnswersNoneOrConfigurationErrors) {
  // Both an empty configuration and one with only an empty "decoders" list give no decoder, not an
  // error.
  EXPECT_EQ(DecoderFactory::fromConfig(Config()), nullptr);
  EXPECT_EQ(DecoderFactory::fromConfig(json(R"({"decoders": []})")), nullptr);
  struct Case {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"type": "CTC"})", "Unsupported Decoder type: CTC"},
      {R"({"type": "Sequence"})", "No decoders in Sequence"},
      {R"({"type": "WordPiece"})", "Missing `prefix` configuration for WordPieceDecoder."},
      {R"({"type": "Strip", "start": 1, "stop": 0})", "Incorrect StripDecoder configuration: can't parse `content`."},
      {R"({"type": "Strip", "content": " ", "start": 1.0, "stop": 0})", "Incorrect StripDecoder configuration: can't parse `start`."},
      {R"({"type": "Strip", "content": " ", "start": 1})", "Incorrect StripDecoder configuration: can't parse `stop`."},
      {R"j({"type": "Replace", "pattern": {"Regex": "[a-"}, "content": ""})j", "Cannot build regexp from [a-"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.config), c.message);
}

TEST(Decoder, Cases) {
  // The second ByteLevel row passes this set and gets "<|im_end|>" back as its own output piece.
  // The third row has no set, so the same token is merged into the surrounding text.
  AddedTokenSet imEnd{"<|im_end|>"};
  struct Case {
    const char* config;
    Tokens in, out;
    // When a row leaves this out it stays null, and decoding runs without added tokens.
    const AddedTokenSet* added = nullptr;
  } cases[] = {
      {R"({"type": "ByteLevel"})", {"Hello", "Ġworld"}, {"Hello world"}},
      {R"({"type": "ByteLevel"})", {"Hi", "<|im_end|>", "Ġthere"}, {"Hi", "<|im_end|>", " there"}, &imEnd},
      {R"({"type": "ByteLevel"})", {"Hi", "<|im_end|>", "Ġthere"}, {"Hi<|im_end|> there"}},
      {R"({"type": "ByteLevel"})", {"Ã©", "Ċ"}, {"é\n"}},
      {R"({"type": "ByteLevel"})", {"ðŁ", "ĺ", "Ģ"}, {"😀"}},  // one emoji over three tokens
      {R"({"type": "ByteLevel"})", {"ðŁ"}, {"\xEF\xBF\xBD"}},   // an incomplete sequence
      {R"({"type": "ByteLevel"})", {}, {}},
      {R"({"type": "Sequence", "decoders": [{"type": "ByteLevel"}]})", {"<s>", "Ġa"}, {"<s> a"}, &imEnd},
      {R"({"type": "ByteFallback"})", {"<0xE2>", "<0x96>", "<0x81>", "a"}, {"▁", "a"}},
      {R"({"type": "ByteFallback"})", {"<0xE2>", "a"}, {"\xEF\xBF\xBD", "a"}},
      {R"({"type": "ByteFallback"})", {"x", "<0x41>"}, {"x", "A"}},
      {R"({"type": "ByteFallback"})", {"<0xZZ>", "<0x4>", "<0x-1>"}, {"<0xZZ>", "<0x4>", "<0x-1>"}},
      {R"({"type": "WordPiece", "prefix": "##"})", {"un", "##aff", "##able", "is"}, {"un", "aff", "able", " is"}},
      {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})", {"it", "'s", ",", "is"}, {"it", "'s", ",", " is"}},
      {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})", {"i do not"}, {"i don't"}},
      {R"({"type": "WordPiece", "prefix": ""})", {"a", "b"}, {"a", "b"}},
      {R"({"type": "Metaspace", "replacement": "▁"})", {"▁Hello", "▁world"}, {"Hello", " world"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never"})", {"▁Hello", "▁world"}, {" Hello", " world"}},
      {R"({"type": "Metaspace"})", {"_a_b"}, {"a b"}},
      {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", {"  a"}, {" a"}},
      {R"({"type": "Strip", "content": "x", "start": 5, "stop": 1})", {"xxaxx", "xx"}, {"ax", ""}},
      {R"({"type": "Strip", "content": "ab", "start": 5, "stop": 5})", {"abab"}, {"abab"}},
      {R"({"type": "Fuse"})", {}, {""}},
      {R"({"type": "Fuse"})", {"a", "b"}, {"ab"}},
      {R"({"type": "Replace", "pattern": {"String": "▁"}, "content": " "})", {"▁a▁b"}, {" a b"}},
      {R"({"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
          {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})",
       {"▁Hello", "▁world", "<0x21>"}, {"Hello world!"}},
      {R"({"type": "Sequence", "decoders": [{"type": "Fuse"}]})", {}, {""}},
  };
  // ByteFallback turns <0xHH> tokens into bytes and regroups them. Three bytes that form one
  // character give that character, a lone incomplete byte gives U+FFFD, and malformed forms such
  // as <0xZZ> or <0x4> pass through unchanged. Strip removes up to start copies of content in
  // front and stop copies at the end: with "x", start 5 and stop 1, "xxaxx" loses two leading x
  // and one trailing x, giving "ax". Fuse of no tokens gives one empty string.
  for (const auto& c : cases) EXPECT_EQ(run(c.config, c.in, c.added), c.out) << c.config;
}
