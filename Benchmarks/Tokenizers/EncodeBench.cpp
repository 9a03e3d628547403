// Tokenizers of real models, one thread: encode throughput over 1 MB of mixed
// text and of English prose, decode time per token, and construction from the
// model folder. Reference, measured in the same run: the model's bare split
// expression over the same text (counter "x_regex" = encode time / regex time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Platform/Text/Regex.h"
#include "Sources/Tokenizers/AutoTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"

namespace {

// The root is BURNIX_TEST_DATA when set, else $HOME/.cache/burnix/test-data, else
// /root/.cache/burnix/test-data when HOME is unset; each model lives in root/tokenizers/<name>.
std::filesystem::path folder(const std::string& name) {
  const char* env = std::getenv("BURNIX_TEST_DATA");
  const char* home = std::getenv("HOME");
  std::filesystem::path root = env ? std::filesystem::path(env)
                                   : std::filesystem::path(home ? home : "/root") / ".cache/burnix/test-data";
  return root / "tokenizers" / name;
}

// Appends whole copies of unit until the length reaches size, so the result overshoots by less
// than one unit; reserving size + unit.size() covers that overshoot in one allocation.
std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string t;
  t.reserve(size + unit.size());
  while (t.size() < size) t += unit;
  return t;
}

// Built once, on the first call, and shared by every encode and decode benchmark; 1 << 20 makes it
// at least 1,048,576 bytes.
const std::string& mixedText() {
  static const std::string text = repeatTo(
      "The quick brown fox can't jump 12345 times!  \n\n日本語のテキストと中文 😀👍🏽 I'M here   ok\t\tdone 3.14 "
      "DON'T café naïve — \"quoted\" (parens) [1,2,3] x=y+z; مرحبا بالعالم. ",
      1 << 20);
  return text;
}

const std::string& proseText() {
  static const std::string text = repeatTo(
      "It was the best of times, it was the worst of times, it was the age of wisdom, it was the age of "
      "foolishness. She walked along the river in the early morning, listening to the birds and thinking about "
      "the letter she had received the day before. Nobody in the village knew why the old mill had been closed, "
      "but everyone had a theory, and most of them involved the mayor's brother. The committee will publish its "
      "report next Tuesday; until then, members have been asked not to discuss the findings with journalists.\n\n"
      "Scientists measured the temperature of the lake every hour for three weeks, recording unexpected "
      "variations near the northern shore. \"We didn't expect this,\" said the lead researcher, who'd spent "
      "years studying similar ecosystems. ",
      1 << 20);
  return text;
}

// Tokenizers are cached by name for the whole process, so encode and decode runs do not pay for
// construction. cache[name] inserts an empty entry, and a folder without tokenizer.json leaves it
// empty, so a later call tries again.
std::shared_ptr<tokenizers::Tokenizer> load(const std::string& name) {
  static std::map<std::string, std::shared_ptr<tokenizers::Tokenizer>> cache;
  auto& t = cache[name];
  if (!t && std::filesystem::exists(folder(name) / "tokenizer.json")) t = tokenizers::AutoTokenizer::from(folder(name));
  return t;
}

void encode(benchmark::State& state, const std::string& name, const std::string& (*text)(),
            const char* pattern) {
  auto tok = load(name);
  if (!tok) {
    state.SkipWithError("tokenizer files missing (run scripts/fetch-test-data)");
    return;
  }
  const std::string& input = text();
  std::size_t tokens = 0;
  // Each iteration encodes the whole input; tokens keeps the count of the last pass for the
  // "tokens" counter.
  for (auto _ : state) {
    auto ids = tok->encode(input, false);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  // The reference runs after the framework's loop and is timed by hand: one regex pass over the
  // same input and one more encode. Encode at 30 ms against regex at 10 ms gives x_regex 3.0. The
  // regex is built before the clock starts.
  if (pattern) {
    using Clock = std::chrono::steady_clock;
    const platform::Regex regex(pattern);
    auto start = Clock::now();
    benchmark::DoNotOptimize(regex.findAll(std::string_view(input)).size());
    const double regexTime = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    benchmark::DoNotOptimize(tok->encode(input, false).size());
    const double encodeTime = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["x_regex"] = encodeTime / regexTime;
  }
}

constexpr const char* qwenSplit =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Same as qwenSplit except for \p{N}{1,3}, which keeps runs of up to three digits together, so
// "12345" splits as "123" and "45" instead of five single digits.
constexpr const char* llamaSplit =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

void decodePerToken(benchmark::State& state, const std::string& name) {
  auto tok = load(name);
  if (!tok) {
    state.SkipWithError("tokenizer files missing (run scripts/fetch-test-data)");
    return;
  }
  // Ids come from the first 65,536 bytes of the mixed text, encoded once outside the timed loop.
  // Each iteration decodes a single id and wraps back to the first after the last, so
  // SetItemsProcessed counts tokens.
  const auto ids = tok->encode(mixedText().substr(0, 1 << 16), false);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tok->decode(std::span<const tokenizers::TokenId>(&ids[i], 1)));
    if (++i == ids.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Bypasses the cache and builds a fresh tokenizer from the folder on each iteration; the
// registrations below fix the count at two.
void construct(benchmark::State& state, const std::string& name) {
  if (!std::filesystem::exists(folder(name) / "tokenizer.json")) {
    state.SkipWithError("tokenizer files missing (run scripts/fetch-test-data)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tokenizers::AutoTokenizer::from(folder(name)).get());
}

}  // namespace

// These register as "encode/qwen3_prose" and the like; gemma3 passes no split expression, so its
// runs have no x_regex counter.
BENCHMARK_CAPTURE(encode, qwen3_prose, std::string("qwen3"), proseText, qwenSplit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, qwen3_mixed, std::string("qwen3"), mixedText, qwenSplit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, llama3_1_mixed, std::string("llama3_1"), mixedText, llamaSplit)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, gemma3_mixed, std::string("gemma3"), mixedText, nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodePerToken, qwen3, std::string("qwen3"));
BENCHMARK_CAPTURE(decodePerToken, gemma3, std::string("gemma3"));
BENCHMARK_CAPTURE(construct, qwen3, std::string("qwen3"))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(construct, llama3_1, std::string("llama3_1"))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(construct, gemma3, std::string("gemma3"))->Unit(benchmark::kMillisecond)->Iterations(2);
