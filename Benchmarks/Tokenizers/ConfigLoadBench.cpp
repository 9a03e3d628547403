// tokenizer.json load time into Config, one thread, per real file; the
// reference is RapidJSON's own DOM parse of the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <rapidjson/document.h>

#include "Platform/JSON/Parser.h"
#include "Sources/Tokenizers/JsonReader.h"

namespace {

// The root is BURNIX_TEST_DATA if set, else ~/.cache/burnix/test-data, with /root used when HOME
// is unset; each name is a directory holding tokenizer.json.
std::filesystem::path fileOf(const std::string& name) {
  const char* env = std::getenv("BURNIX_TEST_DATA");
  const char* home = std::getenv("HOME");
  std::filesystem::path root = env ? std::filesystem::path(env)
                                   : std::filesystem::path(home ? home : "/root") / ".cache/burnix/test-data";
  return root / "tokenizers" / name / "tokenizer.json";
}

void loadConfig(benchmark::State& state, const std::string& name) {
  const auto path = fileOf(name);
  // A missing file marks only this benchmark as skipped with an error; the rest of the run goes
  // on.
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("tokenizer.json missing (run scripts/fetch-test-data)");
    return;
  }
  for (auto _ : state) {
    // Reading the file is part of a load.
    const platform::json::FileBytes file(path.string());
    tokenizers::Config c = tokenizers::YYJSONParser::parseToConfig(file.bytes());
    benchmark::DoNotOptimize(c);
  }
  // Bytes are the file size times the iteration count, which gives a bytes-per-second rate
  // comparable with rapidjsonDom on the same file.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

void rapidjsonDom(benchmark::State& state, const std::string& name) {
  const auto path = fileOf(name);
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("tokenizer.json missing (run scripts/fetch-test-data)");
    return;
  }
  for (auto _ : state) {
    const platform::json::FileBytes file(path.string());
    rapidjson::Document d;
    // With these flags RapidJSON parses numbers at full precision and checks the input's encoding
    // instead of using its defaults.
    d.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(file.bytes().data(),
                                                                                          file.bytes().size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

}  // namespace

// Registers loadConfig/<name> and rapidjsonDom/<name> side by side. The stringized name serves as
// both the label and the test-data directory, and both report milliseconds of wall time.
#define BURNIX_FILE(name)                                                                         \
  BENCHMARK_CAPTURE(loadConfig, name, #name)->Unit(benchmark::kMillisecond)->UseRealTime();       \
  BENCHMARK_CAPTURE(rapidjsonDom, name, #name)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each line adds the pair for one tokenizer; a name whose data has not been fetched shows up as
// two skipped entries.
BURNIX_FILE(gemma3)
BURNIX_FILE(gptoss)
BURNIX_FILE(qwen3)
BURNIX_FILE(llama3_1)
BURNIX_FILE(deepseek_v3)
BURNIX_FILE(llama2)

