// Pre-tokenizing a mixed text with the split expressions of real models, one
// thread. Reference, measured in the same run: the bare regular-expression
// pass over the same text (counter "x_regex" = pre-tokenize time / regex time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/JSON/Parser.h"
#include "Platform/Text/Regex.h"
#include "Sources/Tokenizers/JsonReader.h"
#include "Sources/Tokenizers/Normalizer.h"
#include "Sources/Tokenizers/PreTokenizer.h"

namespace {

// Same root lookup as the encode benchmarks: BURNIX_TEST_DATA, else the home cache, else /root.
// The result points straight at tokenizer.json.
std::filesystem::path tokenizerFile(const std::string& name) {
  const char* env = std::getenv("BURNIX_TEST_DATA");
  const char* home = std::getenv("HOME");
  std::filesystem::path root = env ? std::filesystem::path(env)
                                   : std::filesystem::path(home ? home : "/root") / ".cache/burnix/test-data";
  return root / "tokenizers" / name / "tokenizer.json";
}

// Built once; whole copies of the unit are appended until the text is at least 131,072 bytes (1 <<
// 17).
const std::string& mixedText() {
  static const std::string text = [] {
    std::string unit =
        "The quick brown fox can't jump 12345 times!  \n\n日本語のテキストと中文 😀👍🏽 I'M here   ok\t\tdone 3.14 "
        "DON'T café naïve — \"quoted\" (parens) [1,2,3] x=y+z; ";
    std::string t;
    while (t.size() < (1 << 17)) t += unit;
    return t;
  }();
  return text;
}

void preTokenize(benchmark::State& state, const std::string& model) {
  const auto path = tokenizerFile(model);
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("tokenizer.json missing (run scripts/fetch-test-data)");
    return;
  }
  platform::json::FileBytes file(path.string());
  tokenizers::Config data = tokenizers::YYJSONParser::parseToConfig(file.bytes());
  auto pre = tokenizers::PreTokenizerFactory::fromConfig(data["pre_tokenizer"]);
  // The reference expression is the Regex pattern of the first entry in the pre-tokenizer's
  // "pretokenizers" list. A model whose config lacks it, or whose pre-tokenizer cannot be built,
  // is skipped.
  auto pattern = data["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"].string();
  if (!pre || !pattern) {
    state.SkipWithError("no split expression");
    return;
  }
  platform::Regex regex(*pattern);
  const std::string& text = mixedText();

  using Clock = std::chrono::steady_clock;
  // Runs the callable five times and returns the total in seconds. Both figures use the same
  // count, so full / reference is also the ratio per pass.
  auto timeOf = [](auto&& f) {
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) f();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Both timings run before the framework's loop, so they are not part of its reported time.
  double reference = timeOf([&] { benchmark::DoNotOptimize(regex.findAll(text)); });
  double full = timeOf([&] { benchmark::DoNotOptimize(pre->preTokenize(text, {true})); });

  for (auto _ : state) benchmark::DoNotOptimize(pre->preTokenize(text, {true}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["x_regex"] = full / reference;
}

// Measures a normalizer built from an inline Replace config whose pattern is a single space, over
// the same mixed text; it has no regex reference.
void replaceSpaces(benchmark::State& state) {
  auto n = tokenizers::NormalizerFactory::fromConfig(tokenizers::YYJSONParser::parseToConfig(
      R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})"));
  const std::string& text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(n->normalize(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

// The const char* names convert to the std::string parameter.
BENCHMARK_CAPTURE(preTokenize, llama3_1, "llama3_1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(preTokenize, qwen3, "qwen3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(preTokenize, gptoss, "gptoss")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(preTokenize, deepseek_v3, "deepseek_v3")->Unit(benchmark::kMillisecond);
BENCHMARK(replaceSpaces)->Unit(benchmark::kMillisecond);
