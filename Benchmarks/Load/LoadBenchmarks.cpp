// Loading a 1 GB checkpoint (bf16, and affine 4-bit with bf16 scales) into a
// model and touching every weight byte (a checksum on the worker pool),
// against read(2) of the same files sequentially with the same checksum.
// "warm": the files were read just before; "cold": their pages were dropped
// with posix_fadvise(POSIX_FADV_DONTNEED) first. "vs_read" is the load time
// over the read time measured in this run at the same temperature;
// "peak_rss_ratio" is the peak resident size during the load (VmHWM after
// resetting it) over the checkpoint's bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/LoadWeights.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every synthetic tensor is kDim x kDim elements, and the model's Linear layers use the same size,
// so the loaded weights match the model's shapes.
constexpr int kDim = 4096;
// The values are also the first benchmark argument and the key of the checkpoint map.
enum Kind { kBf16 = 0, kQ4 = 1 };

// bytes is the tensor's payload size in the file; it sets the data_offsets in the header and how
// much random data is written.
struct TensorSpec {
  std::string name;
  std::string dtype;
  std::vector<int> shape;
  std::uint64_t bytes;
};

// Advances the state s in place and mixes it into one 64-bit output word (the splitmix64 step).
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Streams one safetensors file: random packed words, small finite bf16 values.
void writeShard(const fs::path& path, const std::vector<TensorSpec>& tensors, std::uint64_t seed) {
  // Tensors follow the metadata entry in order, and each one's offsets start where the previous
  // one ended, e.g. two bf16 layers take [0, 33554432] and [33554432, 67108864].
  std::string header = "{\"__metadata__\":{\"format\":\"mlx\"}";
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    header += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + std::to_string(t.shape[0]) + "," +
              std::to_string(t.shape[1]) + "],\"data_offsets\":[" + std::to_string(offset) + "," +
              std::to_string(offset + t.bytes) + "]}";
    offset += t.bytes;
  }
  // Padded with spaces to a multiple of 8, so the data after the 8-byte length and the header
  // starts 8-byte aligned.
  header += "}";
  while (header.size() % 8) header.push_back(' ');
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t length = header.size();
  // The header length is written as 8 bytes in the host's native byte order.
  out.write(reinterpret_cast<const char*>(&length), 8);
  out.write(header.data(), std::streamsize(header.size()));
  // 1 << 20 words make an 8 MiB staging chunk, refilled for each slice of a tensor.
  std::vector<std::uint64_t> chunk(1 << 20);
  for (const auto& t : tensors) {
    const bool bf16 = t.dtype == "BF16";
    for (std::uint64_t done = 0; done < t.bytes;) {
      const std::uint64_t n = std::min<std::uint64_t>(t.bytes - done, chunk.size() * 8);
      // (n + 7) / 8 rounds up to whole words for a short final slice; only n bytes of the chunk
      // are written.
      for (std::size_t i = 0; i < (n + 7) / 8; ++i) {
        std::uint64_t r = splitmix(seed);
        // Four bf16 values in [2^-7, 2^-6) with random sign and mantissa.
        if (bf16) r = (r & 0x807F807F807F807Full) | 0x3C003C003C003C00ull;
        chunk[i] = r;
      }
      out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
      done += n;
    }
  }
  out.flush();
}

struct Checkpoint {
  fs::path directory;
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  int layers = 0;
};

// bf16: 32 layers of 4096 x 4096 (1 GiB); 4-bit: 112 layers (1008 MiB). Two shards and an index.
// The checkpoints made in this run, removed when the process ends.
struct Checkpoints {
  // Holds one entry per kind, created on first request; the destructor deletes each directory at
  // process exit, ignoring errors.
  std::map<int, Checkpoint> made;
  ~Checkpoints() {
    for (const auto& [kind, c] : made) {
      std::error_code ignored;
      fs::remove_all(c.directory, ignored);
    }
  }
};

std::map<int, Checkpoint>& checkpoints() {
  static Checkpoints all;
  return all.made;
}

// Builds the checkpoint for a kind once and returns the cached one on later calls. std::map keeps
// the returned reference valid as other kinds are added.
const Checkpoint& checkpoint(int kind) {
  auto& made = checkpoints();
  if (auto it = made.find(kind); it != made.end()) return it->second;
  Checkpoint c;
  const char* root = std::getenv("BURNIX_BENCH_DIR");
  // mkdtemp replaces the XXXXXX in place, and the process aborts if the directory cannot be
  // created.
  std::string pattern = (fs::path(root ? root : "/var/tmp") / "burnix-load-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  c.directory = pattern;
  c.layers = kind == kBf16 ? 32 : 112;
  std::vector<std::vector<TensorSpec>> shards(2);
  for (int l = 0; l < c.layers; ++l) {
    // l * 2 / layers puts the first half of the layers in shard 0 and the rest in shard 1, e.g.
    // with 32 layers, 0–15 and 16–31.
    auto& shard = shards[size_t(l * 2 / c.layers)];
    const std::string p = "layers." + std::to_string(l);
    if (kind == kBf16) {
      shard.push_back({p + ".weight", "BF16", {kDim, kDim}, std::uint64_t(kDim) * kDim * 2});
    } else {
      // The packed weight holds eight 4-bit values per U32, so its shape is 4096 x 512 and it
      // takes 8 MiB. Scales and biases have one bf16 value per group of 64, i.e. 4096 x 64 at 512
      // KiB each, making 9 MiB per layer.
      shard.push_back({p + ".weight", "U32", {kDim, kDim / 8}, std::uint64_t(kDim) * kDim / 2});
      shard.push_back({p + ".scales", "BF16", {kDim, kDim / 64}, std::uint64_t(kDim) * kDim / 64 * 2});
      shard.push_back({p + ".biases", "BF16", {kDim, kDim / 64}, std::uint64_t(kDim) * kDim / 64 * 2});
    }
  }
  std::string map;
  for (size_t s = 0; s < 2; ++s) {
    // Produces model-00001-of-00002.safetensors and model-00002-of-00002.safetensors; seeds 17 and
    // 18 give each shard different data.
    const std::string name = "model-0000" + std::to_string(s + 1) + "-of-00002.safetensors";
    writeShard(c.directory / name, shards[s], 17 + s);
    c.files.push_back(c.directory / name);
    for (const auto& t : shards[s]) {
      c.bytes += t.bytes;
      map += (map.empty() ? "\"" : ",\"") + t.name + "\":\"" + name + "\"";
    }
  }
  // The index maps every tensor name to the shard file that holds it.
  std::ofstream(c.directory / "model.safetensors.index.json") << "{\"weight_map\":{" << map << "}}";
  // Flushes the written data to disk before any timing, so a later page-cache drop works on data
  // already stored.
  for (const auto& f : c.files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::close(fd);
  }
  return made.emplace(kind, std::move(c)).first->second;
}

// An offset and length of 0 apply the advice to each whole file.
void dropPageCache(const Checkpoint& c) {
  for (const auto& f : c.files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Adds 8-byte words with wraparound, copying through memcpy so unaligned input is read correctly;
// trailing bytes are added one by one.
std::uint64_t sumWords(const unsigned char* p, std::size_t n) {
  std::uint64_t s = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    s += w;
  }
  for (; i < n; ++i) s += p[i];
  return s;
}

// read(2) of every file in order into one buffer, summing as it goes.
double sequentialReadSeconds(const Checkpoint& c, std::uint64_t& checksum) {
  // One 8 MiB buffer is reused for every read, so memory use does not grow with file size.
  std::vector<unsigned char> buffer(std::size_t(8) << 20);
  const auto start = Clock::now();
  for (const auto& f : c.files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    // Stops when read returns 0 at end of file, or -1 on error.
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
      checksum += sumWords(buffer.data(), std::size_t(got));
    ::close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A model of bare Linear layers without bias, registered under "layers", the same prefix the
// checkpoint's tensor names use.
class BenchModel : public orvane::BaseLanguageModel {
 public:
  explicit BenchModel(int layerCount) {
    for (int i = 0; i < layerCount; ++i) layers.push_back(std::make_shared<mx::nn::Linear>(kDim, kDim, false));
    register_modules("layers", layers);
  }
  std::vector<std::shared_ptr<mx::nn::Linear>> layers;
};

// On Linux, writing 5 to clear_refs resets the VmHWM high-water mark to the current resident size.
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// VmHWM is reported in kB, hence the factor 1024; the function returns 0 when the line is absent.
double peakRssBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

// Load and checksum every parameter byte on the pool.
double loadSeconds(int kind, const Checkpoint& c, std::uint64_t& checksum) {
  const auto start = Clock::now();
  BenchModel model(c.layers);
  std::optional<orvane::BaseConfiguration::PerLayerQuantization> perLayer;
  if (kind == kQ4) perLayer = orvane::BaseConfiguration::PerLayerQuantization(orvane::BaseConfiguration::Quantization(64, 4), {});
  orvane::loadWeights(c.directory, model, std::nullopt, perLayer, orvane::WeightFileSelection::automatic);
  std::vector<mx::array> arrays;
  for (auto& [name, a] : model.parameters().flattened()) arrays.push_back(a);
  std::vector<std::uint64_t> sums(arrays.size());
  // Each array's sum goes into its own slot, so the workers write no shared value; the slots are
  // added up after the pool finishes.
  platform::WorkerPool::shared().parallelFor(arrays.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) sums[i] = sumWords(arrays[i].data<unsigned char>(), arrays[i].nbytes());
  });
  for (auto s : sums) checksum += s;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The read reference of this run, best of three, per kind and temperature.
double referenceRead(int kind, bool cold) {
  static std::map<std::pair<int, bool>, double> cache;
  auto key = std::make_pair(kind, cold);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const auto& c = checkpoint(kind);
  std::uint64_t sink = 0;
  double best = 1e30;
  sequentialReadSeconds(c, sink);  // warms the cache
  for (int i = 0; i < 3; ++i) {
    if (cold) dropPageCache(c);
    best = std::min(best, sequentialReadSeconds(c, sink));
  }
  benchmark::DoNotOptimize(sink);
  return cache[key] = best;
}

void BM_SequentialRead(benchmark::State& state) {
  const int kind = int(state.range(0));
  const bool cold = state.range(1) != 0;
  const auto& c = checkpoint(kind);
  std::uint64_t sink = 0;
  // An untimed first read makes sure the files exist and, for warm runs, are cached.
  sequentialReadSeconds(c, sink);
  for (auto _ : state) {
    if (cold) dropPageCache(c);
    state.SetIterationTime(sequentialReadSeconds(c, sink));
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(std::int64_t(state.iterations() * c.bytes));
  state.SetLabel(std::string(kind == kBf16 ? "bf16" : "4-bit") + (cold ? " cold" : " warm") + ", 1 thread");
}

// Warm iterations reread the files untimed before each load, so they start from cached pages; cold
// iterations drop the pages first.
void BM_LoadWeights(benchmark::State& state) {
  const int kind = int(state.range(0));
  const bool cold = state.range(1) != 0;
  const auto& c = checkpoint(kind);
  const double reference = referenceRead(kind, cold);
  std::uint64_t sink = 0;
  double total = 0, peak = 0;
  for (auto _ : state) {
    if (cold) dropPageCache(c);
    else sequentialReadSeconds(c, sink);
    resetPeakRss();
    const double seconds = loadSeconds(kind, c, sink);
    // Keeps the largest high-water mark of all iterations, each reset just before its load.
    peak = std::max(peak, peakRssBytes());
    total += seconds;
    state.SetIterationTime(seconds);
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(std::int64_t(state.iterations() * c.bytes));
  // Mean load time over the memoized read time, e.g. 0.6 s against 0.3 s gives 2.0.
  state.counters["vs_read"] = (total / double(state.iterations())) / reference;
  state.counters["peak_rss_ratio"] = peak / double(c.bytes);
  state.counters["weight_MiB"] = double(c.bytes) / (1 << 20);
  state.counters["threads"] = double(platform::WorkerPool::shared().threadCount());
  state.SetLabel(std::string(kind == kBf16 ? "bf16" : "4-bit") + (cold ? " cold" : " warm"));
}

// The machine's other load shows as slow outliers: the minimum of the repetitions is the figure.
double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Registers four cases, both kinds cold and warm, each run three times for three iterations, with
// only aggregates reported, among them the minimum.
BENCHMARK(BM_SequentialRead)
    ->ArgsProduct({{kBf16, kQ4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->ComputeStatistics("min", minimum)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadWeights)
    ->ArgsProduct({{kBf16, kQ4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->ComputeStatistics("min", minimum)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
