// Streaming detokenization of 4096 tokens on one line, one thread: the
// windowed detokenizer against a whole-line decode per token (reference).

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Platform/Text/Unicode.h"

namespace {

// Only decode does any work: id n becomes words_[n mod 9], and the words are joined and passed
// through repairUtf8. Every other method returns an empty list or nullopt.
class WordTokenizer : public orvane::Tokenizer {
 public:
  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string bytes;
    for (std::int64_t id : ids) bytes += words_[static_cast<std::size_t>(id) % words_.size()];
    return platform::repairUtf8(bytes);
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>&, const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    return {};
  }

 private:
  std::vector<std::string> words_{" the", " quick", " brown", " fox", " jumps", " over", " lazy", " dog", ","};
};

constexpr int kTokens = 4096;

void windowed(benchmark::State& state) {
  auto tok = std::make_shared<WordTokenizer>();
  for (auto _ : state) {
    // A fresh detokenizer per iteration starts each run from an empty line. next() yields a piece
    // only when it has one, and the piece sizes are summed so the work is kept.
    orvane::NaiveStreamingDetokenizer d(tok);
    std::size_t chars = 0;
    for (int k = 0; k < kTokens; ++k) {
      d.append(k);
      if (auto piece = d.next()) chars += piece->size();
    }
    benchmark::DoNotOptimize(chars);
  }
  // Items are tokens, so the reported rate is tokens per second.
  state.SetItemsProcessed(state.iterations() * kTokens);
}

// Reference: decode the whole line after every token.
void wholeLine(benchmark::State& state) {
  auto tok = std::make_shared<WordTokenizer>();
  for (auto _ : state) {
    std::vector<std::int64_t> ids;
    std::size_t emitted = 0;
    for (int k = 0; k < kTokens; ++k) {
      ids.push_back(k);
      // ids grows by one each step, so decode handles 1, 2, … 4096 ids. That is 4096 × 4097 / 2 =
      // 8,390,656 word lookups per iteration, quadratic in the line length.
      const std::string full = tok->decode(ids, false);
      emitted = full.size();
    }
    benchmark::DoNotOptimize(emitted);
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

}  // namespace

// Both use the library's default iteration count, and their items/s counters compare directly.
BENCHMARK(windowed)->Unit(benchmark::kMillisecond);
BENCHMARK(wholeLine)->Unit(benchmark::kMillisecond);
