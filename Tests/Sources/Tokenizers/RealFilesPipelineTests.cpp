// Every normalizer, pre-tokenizer, decoder and post-processor of the real
// tokenizer files builds, and they behave as those models need.
#include "Sources/Tokenizers/Decoder.h"
#include "Sources/Tokenizers/Normalizer.h"
#include "Sources/Tokenizers/PostProcessor.h"
#include "Sources/Tokenizers/PreTokenizer.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

#include <atomic>
#include <thread>

using namespace tokenizers;
using Pieces = std::vector<std::string>;

namespace {
// Holds the four components built from one tokenizer file; a null normalizer or pre-tokenizer
// stands for a section the file leaves null, as EveryComponentBuilds checks.
struct Pipeline {
  NormalizerPtr normalizer;
  PreTokenizerPtr preTokenizer;
  DecoderPtr decoder;
  PostProcessorPtr postProcessor;
};
// Builds each component from its own top-level key of the file's data, so a throwing factory
// surfaces in the caller's ASSERT_NO_THROW.
Pipeline build(const Config& data) {
  return {NormalizerFactory::fromConfig(data["normalizer"]), PreTokenizerFactory::fromConfig(data["pre_tokenizer"]),
          DecoderFactory::fromConfig(data["decoder"]), PostProcessorFactory::fromConfig(data["post_processor"])};
}
}  // namespace

TEST(RealTokenizerFiles, EveryComponentBuilds) {
  for (const char* model : {"qwen3", "llama3_1", "gemma3", "deepseek_v3", "gptoss", "llama2"}) {
    REQUIRE_REAL_TOKENIZER(model, path);
    Config data = pipeline_test::realTokenizer(path);
    Pipeline p;
    ASSERT_NO_THROW(p = build(data)) << model;
    // The normalizer and pre-tokenizer must be null exactly when the file's section is null, while
    // every listed model must yield a decoder and a post-processor.
    EXPECT_EQ(p.normalizer != nullptr, !data["normalizer"].isNull()) << model;
    EXPECT_EQ(p.preTokenizer != nullptr, !data["pre_tokenizer"].isNull()) << model;
    EXPECT_TRUE(p.decoder) << model;
    EXPECT_TRUE(p.postProcessor) << model;
  }
}

TEST(RealTokenizerFiles, SentencePieceStyleRoundTrip) {
  // Llama 2 and Gemma 3 spell spaces as U+2581 and fall back to bytes.
  for (const char* model : {"llama2", "gemma3"}) {
    REQUIRE_REAL_TOKENIZER(model, path);
    Pipeline p = build(pipeline_test::realTokenizer(path));
    ASSERT_TRUE(p.normalizer);
    std::string normalized = p.normalizer->normalize("Hello world");
    // Llama 2's normalizer also puts a marker before the first word, while Gemma 3's only replaces
    // the space between the words.
    EXPECT_EQ(normalized, std::string(model) == "llama2" ? "▁Hello▁world" : "Hello▁world");
    // The four byte tokens rejoin into the UTF-8 bytes of one emoji, and all pieces come back as a
    // single string; Gemma keeps the leading marker as a space, Llama 2 drops it.
    Pieces decoded = p.decoder->decode({"▁Hello", "▁world", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"});
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], std::string(model) == "llama2" ? "Hello world😀" : " Hello world😀");
    // With special tokens requested, each model's start token comes first.
    EXPECT_EQ(p.postProcessor->postProcess({"▁Hi"}, nullptr, true).front(),
              std::string(model) == "llama2" ? "<s>" : "<bos>");
  }
}

TEST(RealTokenizerFiles, ByteLevelRoundTrip) {
  const std::string text = "Grüße, 世界! 👍🏽 tabs\tand\nlines  ";
  for (const char* model : {"qwen3", "llama3_1", "deepseek_v3", "gptoss"}) {
    REQUIRE_REAL_TOKENIZER(model, path);
    Pipeline p = build(pipeline_test::realTokenizer(path));
    // Some byte-level files have no normalizer, and the text then goes to the pre-tokenizer as it
    // is.
    std::string normalized = p.normalizer ? p.normalizer->normalize(text) : text;
    // Accents, CJK, an emoji with a skin-tone modifier, a tab, a newline and trailing spaces must
    // all come back byte for byte after pre-tokenizing and decoding.
    Pieces pieces = p.preTokenizer->preTokenize(normalized, PreTokenizerOptions{true});
    Pieces decoded = p.decoder->decode(pieces);
    std::string joined;
    for (const auto& d : decoded) joined += d;
    EXPECT_EQ(joined, text) << model;
    Pieces post = p.postProcessor->postProcess({"a"}, nullptr, true);
    // Of these four, only llama3_1 adds a start token; the other post-processors leave "a" first.
    EXPECT_EQ(post.front(), std::string(model) == "llama3_1" ? "<|begin_of_text|>" : "a") << model;
  }
}

TEST(RealTokenizerFiles, OnePipelineServesManyThreads) {
  REQUIRE_REAL_TOKENIZER("llama3_1", path);
  Pipeline p = build(pipeline_test::realTokenizer(path));
  const std::string text = "Thread-safe? It's 2026: 日本語 and 😀, twice.";
  // The single-threaded result is the reference that every thread compares with.
  Pieces expected = p.preTokenizer->preTokenize(text, PreTokenizerOptions{true});
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Pieces got = p.preTokenizer->preTokenize(text, PreTokenizerOptions{true});
        // Each round checks that pre-tokenizing repeats exactly and that decoding gives back the
        // text as one piece; failures are only counted in the atomic and checked once all threads
        // have joined.
        if (got != expected || p.decoder->decode(got) != Pieces{text}) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}
