// Tool-call processor cost per token over a 4096-token answer, one thread:
// prose only, and with one 8 KiB call in the middle or filling the end. The
// counters are the mean cost of the first and of the last 1024 tokens and
// their ratio (last / first), measured in the same run: a processor whose
// per-token cost grows with the answer or with a held call shows it here.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/ToolCallProcessor.h"
#include "Platform/JSON/Parser.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// An answer is kTokens pieces of kTokenBytes bytes, 16,384 bytes in all; the counters average the
// first and the last kWindow pieces.
constexpr std::size_t kTokens = 4096;
constexpr std::size_t kWindow = 1024;
constexpr std::size_t kTokenBytes = 4;

// Repeats the sentence and cuts it to exactly the requested number of bytes, which may split a
// word.
std::string prose(std::size_t bytes) {
  static const std::string words =
      "The weather in Paris is mild today, with a light breeze and a few clouds over the river. ";
  std::string s;
  while (s.size() < bytes) s += words;
  s.resize(bytes);
  return s;
}

// head + prose + tail adds up to exactly the requested bytes, so the call fills its slot in the
// answer; bytes must exceed head and tail together.
std::string call(std::size_t bytes) {
  const std::string head = "<tool_call>{\"name\": \"write_file\", \"arguments\": {\"path\": \"notes.txt\", \"content\": \"";
  const std::string tail = "\"}}</tool_call>";
  return head + prose(bytes - head.size() - tail.size()) + tail;
}

// Pieces of four bytes, as a tokenizer's increments would come.
std::vector<std::string> tokens(const std::string& text) {
  // The last piece is shorter when the size is not a multiple of four; every layout here is 16,384
  // bytes, giving 4096 pieces.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += kTokenBytes) out.push_back(text.substr(i, kTokenBytes));
  return out;
}

enum class Layout { proseOnly, callInMiddle, callAtEnd };

// With 4-byte pieces, callInMiddle gives 1024 prose pieces, 2048 call pieces and 1024 prose
// pieces, so the last window is prose after the call. callAtEnd puts the call in pieces 2048 to
// 4095, so the last window lies inside it.
std::vector<std::string> answer(Layout layout) {
  const std::size_t total = kTokens * kTokenBytes;
  const std::size_t callBytes = 8192;
  switch (layout) {
    case Layout::proseOnly: return tokens(prose(total));
    case Layout::callInMiddle: return tokens(prose(4096) + call(callBytes) + prose(total - 4096 - callBytes));
    case Layout::callAtEnd: return tokens(prose(total - callBytes) + call(callBytes));
  }
  return {};
}

// Without tools the processor gets no tool list; with tools it gets one write_file function whose
// parameters match the call's arguments.
std::optional<std::vector<ToolSpec>> toolSpecs(bool withTools) {
  if (!withTools) return std::nullopt;
  return std::vector<ToolSpec>{platform::json::parse(
      R"({"type": "function", "function": {"name": "write_file", "parameters": {"type": "object",
          "properties": {"path": {"type": "string"}, "content": {"type": "string"}}}}})")};
}

void processorPerToken(benchmark::State& state, Layout layout, bool withTools) {
  const auto pieces = answer(layout);
  const auto tools = toolSpecs(withTools);
  double first = 0, last = 0;
  std::size_t runs = 0, calls = 0;
  for (auto _ : state) {
    // A fresh processor per iteration, so no state carries from one answer to the next.
    ToolCallProcessor p(ToolCallFormat::json, tools);
    Clock::time_point windowStart;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The window clock starts at piece 0 and again at piece 3072. first is read after piece 1023
      // and last after piece 4095, so each covers 1024 pieces.
      if (i == 0 || i == pieces.size() - kWindow) windowStart = Clock::now();
      auto out = p.processChunkOutputs(pieces[i]);
      // Counts ToolCall outputs over all runs; each layout with a call expects exactly one per
      // run, which is checked below.
      for (const auto& o : out) calls += std::holds_alternative<ToolCall>(o.value);
      benchmark::DoNotOptimize(out);
      if (i == kWindow - 1) first += std::chrono::duration<double, std::nano>(Clock::now() - windowStart).count();
      if (i == pieces.size() - 1) last += std::chrono::duration<double, std::nano>(Clock::now() - windowStart).count();
    }
    benchmark::DoNotOptimize(p.processEOSOutputs());
    ++runs;
  }
  if (runs == 0) return;
  // proseOnly skips the check because its answer has no call. f and l are nanoseconds per piece:
  // 2,048,000 ns over 2 runs of 1024 pieces gives 1000.
  if (layout != Layout::proseOnly && calls != runs) state.SkipWithError("the call was not recognised");
  const double f = first / double(runs * kWindow), l = last / double(runs * kWindow);
  state.counters["first1k_ns_per_token"] = f;
  state.counters["last1k_ns_per_token"] = l;
  state.counters["last_over_first"] = l / f;
  state.SetItemsProcessed(static_cast<std::int64_t>(runs * pieces.size()));
}

void BM_Prose(benchmark::State& s) { processorPerToken(s, Layout::proseOnly, false); }
void BM_ProseWithTools(benchmark::State& s) { processorPerToken(s, Layout::proseOnly, true); }
void BM_CallInMiddle(benchmark::State& s) { processorPerToken(s, Layout::callInMiddle, false); }
void BM_CallInMiddleWithTools(benchmark::State& s) { processorPerToken(s, Layout::callInMiddle, true); }
void BM_CallAtEnd(benchmark::State& s) { processorPerToken(s, Layout::callAtEnd, false); }
void BM_CallAtEndWithTools(benchmark::State& s) { processorPerToken(s, Layout::callAtEnd, true); }

}  // namespace

BENCHMARK(BM_Prose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProseWithTools)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallInMiddle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallInMiddleWithTools)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallAtEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallAtEndWithTools)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
