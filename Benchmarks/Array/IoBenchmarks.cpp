// Reading a 256 MiB safetensors file (page cache warm) through load_safetensors
// and touching every byte, against read(2) of the same file into a buffer
// followed by the same pass, at 1, 2 and 4 threads (each thread takes a
// contiguous group of tensors, as the weight loader does). "vs_read" is the
// ratio to the read(2) figure at the same thread count, measured in this run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/io.h"

namespace {

// Tensors are named "layers.<t>.weight"; BM_LoadSafetensors looks them up by these names in index
// order.
constexpr int kTensors = 64;
constexpr int kTensorFloats = 1 << 20;  // 4 MiB each, 256 MiB in all

// The destructor removes the file before the directory, since rmdir only removes an empty
// directory.
struct BenchFile {
  BenchFile() {
    char pattern[] = "/tmp/burnix-io-bench-XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/weights.safetensors";
    std::vector<std::pair<std::string, mx::array>> tensors;
    for (int t = 0; t < kTensors; ++t) {
      mx::array a = mx::array::empty({kTensorFloats}, mx::float32);
      float* p = a.data<float>();
      // Each tensor's values depend on its index: tensor 2, element 15 holds 2 * 7 + 15 % 13 = 16.
      for (int i = 0; i < kTensorFloats; ++i) p[i] = float(t * 7 + i % 13);
      tensors.emplace_back("layers." + std::to_string(t) + ".weight", std::move(a));
    }
    mx::save_safetensors(path, tensors);
    // Payload bytes only, 64 * 1,048,576 * 4 = 268,435,456; the safetensors header is not counted.
    size = uint64_t(kTensors) * kTensorFloats * sizeof(float);
  }
  ~BenchFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
  uint64_t size = 0;
};

// Function-local static, so the file is written once, on first use, and shared by every benchmark
// until program exit.
BenchFile& benchFile() {
  static BenchFile file;
  return file;
}

// Bytes per second of plain reading keyed by thread count; filled by BM_PlainRead and read by
// BM_LoadSafetensors, and with three repetitions the last one's rate remains.
std::map<int64_t, double>& readRates() {
  static std::map<int64_t, double> rates;
  return rates;
}

// memcpy reads each 8-byte word without alignment requirements; a tail shorter than 8 bytes is
// skipped, so n = 20 sums bytes 0 to 15 only.
uint64_t sumWords(const unsigned char* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    sum += w;
  }
  return sum;
}

// Splits [0, n) into `parts` contiguous ranges and runs fn on each in its own thread.
template <class F>
void onThreads(int parts, size_t n, F&& fn) {
  std::vector<std::thread> threads;
  // Thread t covers [n * t / parts, n * (t + 1) / parts): n = 64, parts = 4 gives 16 items each;
  // the caller takes the first range itself, and with one part no thread is started.
  for (int t = 1; t < parts; ++t)
    threads.emplace_back([&, t] { fn(n * size_t(t) / size_t(parts), n * size_t(t + 1) / size_t(parts)); });
  fn(0, n / size_t(parts));
  // Joining before return keeps fn and the captured references alive while the threads use them.
  for (auto& th : threads) th.join();
}

void BM_PlainRead(benchmark::State& state) {
  const int threads = int(state.range(0));
  BenchFile& file = benchFile();
  std::vector<unsigned char> buffer(file.size);
  // Writing every page once before the clock starts keeps page faults on the buffer out of the
  // timing.
  std::memset(buffer.data(), 1, buffer.size());
  int fd = open(file.path.c_str(), O_RDONLY);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    onThreads(threads, size_t(file.size), [&](size_t begin, size_t end) {
      size_t done = begin;
      while (done < end) {
        // pread takes its own offset, so the threads share one descriptor without a shared file
        // position; short reads loop, and 0 or -1 ends the range.
        ssize_t n = pread(fd, buffer.data() + done, end - done, off_t(done));
        if (n <= 0) break;
        done += size_t(n);
      }
      // Maps a range start back to its thread's slot: with 4 threads, begin 134,217,728 gives
      // 134,217,728 * 4 / 268,435,456 = 2.
      sums[size_t(begin * size_t(threads) / file.size)] = sumWords(buffer.data() + begin, end - begin);
    });
    benchmark::DoNotOptimize(sums.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size));
  readRates()[threads] = double(state.iterations()) * double(file.size) / seconds;
  state.counters["threads"] = threads;
}

void BM_LoadSafetensors(benchmark::State& state) {
  const int threads = int(state.range(0));
  BenchFile& file = benchFile();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto [arrays, metadata] = mx::load_safetensors(file.path);
    std::vector<const mx::array*> ordered(kTensors);
    // at() throws if a name is missing; the vector orders tensors by index so each thread gets a
    // contiguous group, 16 each at 4 threads.
    for (int t = 0; t < kTensors; ++t) ordered[size_t(t)] = &arrays.at("layers." + std::to_string(t) + ".weight");
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    onThreads(threads, kTensors, [&](size_t begin, size_t end) {
      uint64_t sum = 0;
      for (size_t t = begin; t < end; ++t)
        sum += sumWords(ordered[t]->data<unsigned char>(), ordered[t]->nbytes());
      // Slot of this group: begin 32 with 4 threads gives 32 * 4 / 64 = 2.
      sums[begin * size_t(threads) / kTensors] = sum;
    });
    benchmark::DoNotOptimize(sums.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size));
  state.counters["threads"] = threads;
  // vs_read appears only if BM_PlainRead already ran at this thread count in the same process.
  auto reference = readRates().find(threads);
  if (reference != readRates().end())
    state.counters["vs_read"] = double(state.iterations()) * double(file.size) / seconds / reference->second;
}

}  // namespace

// Registered first so that, in the default order, every read(2) rate exists before the loader
// benchmarks look it up.
BENCHMARK(BM_PlainRead)->Arg(1)->Arg(2)->Arg(4)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSafetensors)->Arg(1)->Arg(2)->Arg(4)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Weak: the binary may hold another benchmark file's main.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
