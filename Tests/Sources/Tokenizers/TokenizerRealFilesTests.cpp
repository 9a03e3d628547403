// The six real tokenizers built from their folders: special tokens, simple
// words, round trips over a multilingual corpus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <map>
#include <memory>
#include <mutex>

#include "Sources/Tokenizers/AutoTokenizer.h"
#include "Sources/Tokenizers/LlamaTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;

namespace {

// Builds each named tokenizer at most once per process and hands the same instance to every test.
// The mutex guards both the map and the lazy construction. cache[name] inserts an empty pointer
// first, so if AutoTokenizer::from throws, the entry stays empty and the next call tries again.
std::shared_ptr<Tokenizer> folderTokenizer(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Tokenizer>> cache;
  std::lock_guard lock(mutex);
  auto& t = cache[name];
  if (!t) t = AutoTokenizer::from(pipeline_test::dataRoot() / "tokenizers" / name);
  return t;
}

// Declares `tok` in the enclosing scope, so two uses need separate blocks (see
// PostProcessorsAddTheirSpecialTokens). The argument is evaluated twice. ASSERT_TRUE returns from
// the whole test, so a null tokenizer inside a loop ends every remaining case too.
// REQUIRE_REAL_TOKENIZER also binds `path`, which LlamaFilesBuildTheLlamaVariantFromValues uses
// directly.
#define REQUIRE_FOLDER(name)                 \
  REQUIRE_REAL_TOKENIZER(name, path); \
  auto tok = folderTokenizer(name);          \
  ASSERT_TRUE(tok);

// Shared inputs for the round-trip, direct-id and threading tests: whitespace at the edges, CR/LF,
// contractions, CJK, Arabic, emoji with modifiers and joiners, no-break and em spaces, and the
// empty string. It has 12 entries, which the index arithmetic in EncodesFromSeveralThreadsAtOnce
// relies on.
const std::vector<std::string> corpus = {
    "Hello, world! This is a test.",
    "  leading and trailing spaces  ",
    "Tabs\tand\nnew\n\nlines\r\n",
    "I'm sure they'll say it's fine, we've done what we'd do. DON'T SHOUT",
    "数字 12345 and 3.14159, 1,000,000",
    "日本語のテキストと中文文本。",
    "العربية نص قصير",
    "Emoji: 👍🏽 😀 👨‍👩‍👧",
    "Ünïcödé àccents — dashes – and “quotes”",
    "code: for (int i = 0; i < n; ++i) { x += y; }",
    "a\u00A0b\u2003c",
    "",
};

}  // namespace

// Building from a folder is expected to give the general PreTrainedTokenizer for all six, never
// the Llama subclass; that variant is produced only by the config-and-data overload tested further
// down.
TEST(TokenizerRealFiles, EveryFolderBuilds) {
  for (const char* name : {"qwen3", "llama3_1", "gemma3", "deepseek_v3", "gptoss", "llama2"}) {
    REQUIRE_REAL_TOKENIZER(name, path);
    std::shared_ptr<Tokenizer> t;
    ASSERT_NO_THROW(t = folderTokenizer(name)) << name;
    EXPECT_TRUE(dynamic_cast<PreTrainedTokenizer*>(t.get())) << name;
    EXPECT_FALSE(dynamic_cast<LlamaPreTrainedTokenizer*>(t.get())) << name;
  }
}

// Each case checks three things: the vocabulary lookup, finding the token inside other text, and
// encoding the bare token to exactly one id with add-special off, so nothing is added or split
// around it.
TEST(TokenizerRealFiles, SpecialAndAddedTokensEncodeToTheirIds) {
  struct Case {
    const char* model;
    const char* token;
    TokenId id;
  };
  for (const Case& c : {Case{"qwen3", "<|im_start|>", 151644}, Case{"qwen3", "<|im_end|>", 151645},
                        Case{"qwen3", "<think>", 151667}, Case{"llama3_1", "<|begin_of_text|>", 128000},
                        Case{"llama3_1", "<|eot_id|>", 128009}, Case{"gemma3", "<start_of_turn>", 105},
                        Case{"gemma3", "<end_of_turn>", 106}, Case{"gptoss", "<|start|>", 200006},
                        Case{"deepseek_v3", "<｜end▁of▁sentence｜>", 1}}) {
    REQUIRE_FOLDER(c.model);
    EXPECT_EQ(tok->convertTokenToId(c.token), c.id) << c.model << " " << c.token;
    // Letters on both sides force the special token to be matched in the middle of text rather
    // than only as the whole input.
    const std::string text = std::string("x") + c.token + "y";
    auto ids = tok->encode(text, false);
    EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end()) << c.model << " " << c.token;
    EXPECT_EQ(tok->encode(c.token, false), std::vector<TokenId>{c.id}) << c.model << " " << c.token;
  }
}

// Expected ids come from the tokens' own vocabulary strings, so no ids are hard-coded. "Ġ" marks a
// leading space in byte-level vocabularies and "▁" in SentencePiece-style ones; llama2 is expected
// to mark the first word as well.
TEST(TokenizerRealFiles, SimpleWordsAreTheirVocabularyIds) {
  struct Case {
    const char* model;
    const char* text;
    std::vector<const char*> tokens;
  };
  for (const Case& c : {Case{"qwen3", "Hello world", {"Hello", "Ġworld"}},
                        Case{"llama3_1", "Hello world", {"Hello", "Ġworld"}},
                        Case{"gptoss", "Hello world", {"Hello", "Ġworld"}},
                        Case{"deepseek_v3", "Hello world", {"Hello", "Ġworld"}},
                        Case{"gemma3", "Hello world", {"Hello", "▁world"}},
                        Case{"llama2", "Hello world", {"▁Hello", "▁world"}}}) {
    REQUIRE_FOLDER(c.model);
    std::vector<TokenId> expected;
    for (const char* t : c.tokens) {
      auto id = tok->convertTokenToId(t);
      // ASSERT stops before dereferencing an empty optional when a token string is missing from
      // the vocabulary.
      ASSERT_TRUE(id) << c.model << " " << t;
      expected.push_back(*id);
    }
    EXPECT_EQ(tok->encode(c.text, false), expected) << c.model;
  }
}

// With add-special on, the expected post-processing differs by model. llama3_1 prepends 128000
// even to empty text, gemma3 yields only 2, qwen3 adds nothing, and llama2 starts with 1.
TEST(TokenizerRealFiles, PostProcessorsAddTheirSpecialTokens) {
  {
    REQUIRE_FOLDER("llama3_1");
    EXPECT_EQ(tok->encode("", true), std::vector<TokenId>{128000});
    EXPECT_EQ(tok->encode("Hi", true).front(), 128000);
  }
  {
    REQUIRE_FOLDER("gemma3");
    EXPECT_EQ(tok->encode("", true), std::vector<TokenId>{2});
  }
  {
    REQUIRE_FOLDER("qwen3");
    EXPECT_TRUE(tok->encode("", true).empty());
  }
  {
    REQUIRE_FOLDER("llama2");
    auto ids = tok->encode("Hello", true);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 1);
  }
}

// Only the byte-level tokenizers must reproduce every corpus string exactly, whitespace and empty
// text included; gemma3 and llama2 get the shorter list in SentencePieceStyleRoundTrips.
TEST(TokenizerRealFiles, ByteLevelRoundTripsOverMultilingualText) {
  for (const char* name : {"qwen3", "llama3_1", "deepseek_v3", "gptoss"}) {
    REQUIRE_FOLDER(name);
    for (const auto& text : corpus) {
      auto ids = tok->encode(text, false);
      EXPECT_EQ(tok->decode(ids), text) << name << ": " << text;
    }
  }
}

// encode's direct id path must agree with tokenize followed by string lookups; token strings with
// no id are dropped on the string side.
TEST(TokenizerRealFiles, DirectIdsEqualTheTokenStrings) {
  for (const char* name : {"qwen3", "llama3_1", "gemma3", "deepseek_v3", "gptoss", "llama2"}) {
    REQUIRE_FOLDER(name);
    for (const auto& text : corpus) {
      std::vector<TokenId> viaStrings;
      for (const auto& t : tok->tokenize(text))
        if (auto id = tok->convertTokenToId(t)) viaStrings.push_back(*id);
      EXPECT_EQ(tok->encode(text, false), viaStrings) << name << ": " << text;
    }
  }
}

TEST(TokenizerRealFiles, SentencePieceStyleRoundTrips) {
  for (const char* name : {"gemma3", "llama2"}) {
    REQUIRE_FOLDER(name);
    for (const char* text : {"Hello world", "Emoji 👍🏽 and 日本語", "two  spaces"}) {
      auto ids = tok->encode(text, false);
      std::string decoded = tok->decode(ids);
      EXPECT_EQ(decoded, text) << name;
    }
  }
}

// Decoding with true drops the special tokens and keeps the newline between them; decoding with
// false restores the input byte for byte.
TEST(TokenizerRealFiles, SkippingSpecialTokensOnDecode) {
  REQUIRE_FOLDER("qwen3");
  auto ids = tok->encode("<|im_start|>user\nHi<|im_end|>", false);
  EXPECT_EQ(tok->decode(ids, true), "user\nHi");
  EXPECT_EQ(tok->decode(ids, false), "<|im_start|>user\nHi<|im_end|>");
}

// From parsed values rather than a folder, with true as the third argument, the factory must pick
// the Llama subclass.
TEST(TokenizerRealFiles, LlamaFilesBuildTheLlamaVariantFromValues) {
  REQUIRE_REAL_TOKENIZER("llama2", path);
  const Config data = pipeline_test::realTokenizer(path);
  const Config config = pipeline_test::json(pipeline_test::readFile(path.parent_path() / "tokenizer_config.json"));
  auto tok = AutoTokenizer::from(config, data, true);
  auto* llama = dynamic_cast<LlamaPreTrainedTokenizer*>(tok.get());
  ASSERT_TRUE(llama);
  auto ids = tok->encode("Hello world", true);
  // At least two ids guarantee that front() exists and that something follows the leading id.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids.front(), 1);  // <s> from add_bos_token
  EXPECT_EQ(tok->decode(ids, true), "Hello world");
}

// The text is encoded once on this thread as the reference, then 4 threads encode it 5 times each
// on the shared cached tokenizer; any of the 20 results that differs is counted.
TEST(TokenizerRealFiles, EncodesFromSeveralThreadsAtOnce) {
  REQUIRE_FOLDER("qwen3");
  std::string text;
  // Cycles through the corpus with the index appended. For example, i = 13 gives corpus[1] + "13
  // ", and i = 11 contributes only "11 " because entry 11 is empty.
  for (int i = 0; i < 200; ++i) text += corpus[static_cast<std::size_t>(i) % corpus.size()] + std::to_string(i) + " ";
  const auto expected = tok->encode(text, false);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round)
        if (tok->encode(text, false) != expected) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(tok->decode(expected), text);
}

// The fixed seed 3 makes the 20 rounds of 64 random bytes the same on every run; such bytes are
// mostly ill-formed UTF-8. Only the absence of exceptions is checked; the decoded text is not
// compared.
TEST(TokenizerRealFiles, IllFormedBytesEncodeWithoutFault) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const char* name : {"qwen3", "gemma3", "llama2", "gptoss"}) {
    REQUIRE_FOLDER(name);
    for (int round = 0; round < 20; ++round) {
      std::string text;
      for (int k = 0; k < 64; ++k) text += static_cast<char>(byte(random));
      std::vector<TokenId> ids;
      ASSERT_NO_THROW(ids = tok->encode(text, true)) << name;
      EXPECT_NO_THROW(tok->decode(ids, true)) << name;
    }
  }
}
