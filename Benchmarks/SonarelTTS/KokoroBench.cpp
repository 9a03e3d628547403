// Kokoro at production size with random weights: synthesis of about 10 s of
// audio (real-time factor; peak resident memory of the synthesis with the
// model loaded), and the generator's dilated
// convolutions against one OpenBLAS sgemm of the same product on the same
// threads (BURNIX_THREADS; scripts/run-benchmarks runs it at 2 and at the default).

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Benchmarks/Array/Timing.h"
#include "Platform/Array/conv.h"
#include "Platform/Array/memory.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Platform/Concurrency/WorkerPool.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroModel.h"
#include "Tools/kokoro-fixture/KokoroFixture.h"

namespace {

namespace fs = std::filesystem;

double threads() { return double(platform::WorkerPool::shared().threadCount()); }

// Starts a new peak: writing 5 to clear_refs resets VmHWM to the current size.
void resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

double peakRssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}

// The production-sized directory, written by a child process so that its
// arrays never count in this process's peak memory; removed at exit.
struct Fixture {
  fs::path dir;
  Fixture() {
    const char* base = std::getenv("BURNIX_BENCH_DIR");
    dir = fs::path(base && *base ? base : "/var/tmp") / ("kokoro-bench-" + std::to_string(::getpid()));
    const pid_t child = ::fork();
    if (child == 0) {
      sonarel::fixture::KokoroFixtureOptions o;
      o.size = sonarel::fixture::KokoroFixtureSize::production;
      try {
        sonarel::fixture::writeKokoroFixture(dir, o);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "kokoro fixture not written\n");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::shared_ptr<sonarel::KokoroModel>& model() {
  static std::shared_ptr<sonarel::KokoroModel> m = sonarel::KokoroModel::fromModelDirectory(fixture().dir);
  return m;
}

// A phoneme string whose predicted frames give about `seconds` of audio.
std::string phonemesFor(double seconds) {
  auto& m = *model();
  const auto& symbols = sonarel::fixture::kokoroFixtureSymbols();
  std::string probe;
  for (int i = 0; i < 10; ++i) probe += symbols[size_t(i * 7) % 20];
  const auto r = m.generateWithDurations(probe, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
  const double perToken = double(r.audio.shape(0)) / m.sampleRate() / 12.0;
  const int n = std::max(1, std::min(400, int(seconds / perToken + 0.5) - 2));
  std::string out;
  for (int i = 0; i < n; ++i) out += symbols[size_t(i * 7) % 20];
  return out;
}

void BM_KokoroSynthesize10s(benchmark::State& state) {
  auto& m = *model();
  static const std::string text = phonemesFor(10.0);
  double audioSeconds = 0, wall = 0;
  int runs = 0;
  resetPeakRss();
  mx::reset_peak_memory();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = m.generateWithDurations(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    benchmark::DoNotOptimize(r.audio.data<float>());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audioSeconds = double(r.audio.shape(0)) / double(m.sampleRate());
    ++runs;
  }
  state.counters["threads"] = threads();
  state.counters["audio_s"] = audioSeconds;
  state.counters["rtf"] = runs ? wall / runs / audioSeconds : 0;
  state.counters["peak_rss_GB"] = peakRssBytes() / 1e9;
  // Live arrays (weights included) at their highest; the rest of the RSS is the allocator's reuse cache.
  state.counters["active_peak_GB"] = double(mx::get_peak_memory()) / 1e9;
}
BENCHMARK(BM_KokoroSynthesize10s)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One residual-bank convolution of each stage for 10 s of audio:
// stage 0 is 8000 frames x 256 channels, stage 1 48000 x 128, kernel k, dilation d.
void BM_GeneratorConv(benchmark::State& state) {
  const int T = int(state.range(0)), C = int(state.range(1)), K = int(state.range(2)), d = int(state.range(3));
  const int pad = (K * d - d) / 2;
  const mx::array x = mx::random::normal({1, T, C}, mx::float32);
  const mx::array w = mx::multiply(mx::random::normal({C, K, C}, mx::float32), mx::array(0.05f));
  benchmark::DoNotOptimize(mx::conv1d(x, w, 1, pad, d).data<float>());
  double seconds = 0;
  for (auto _ : state) {
    seconds = bench::median_seconds(3, [&] { benchmark::DoNotOptimize(mx::conv1d(x, w, 1, pad, d).data<float>()); });
  }
  // The same product as one sgemm: [T, K C] x [K C, C].
  openblas_set_num_threads(int(threads()));
  std::vector<float> a(size_t(T) * K * C, 0.01f), b(size_t(K) * C * C, 0.02f), c(size_t(T) * C);
  const double gemm = bench::median_seconds(3, [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, T, C, K * C, 1.f, a.data(), K * C, b.data(), C, 0.f,
                c.data(), C);
    benchmark::DoNotOptimize(c.data());
  });
  openblas_set_num_threads(1);  // the library's own products run OpenBLAS single-threaded
  const double flop = 2.0 * T * C * C * K;
  state.counters["threads"] = threads();
  state.counters["conv_GFLOPs"] = flop / seconds / 1e9;
  state.counters["sgemm_GFLOPs"] = flop / gemm / 1e9;
  state.counters["conv_vs_sgemm"] = gemm / seconds;
}
BENCHMARK(BM_GeneratorConv)
    ->Args({8000, 256, 3, 1})
    ->Args({8000, 256, 11, 5})
    ->Args({48000, 128, 7, 3})
    ->Args({48000, 128, 11, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
