/*
 * Finds the safetensors files of a model directory and loads their tensors in parallel.
 * safetensorWeightURLs picks the files; loadWeightArrays then reads each file's header for tensor
 * sizes, planWeightLoad cuts large files into groups of adjacent tensors with similar byte totals,
 * and workers of the shared pool load each group, populate its mapped pages and merge it into that
 * file's slot of ConcurrentLoadState. The first error recorded by any worker is rethrown once the
 * pool is done; otherwise the slots merge into one name-to-array map whose pages are touched again
 * across the pool.
 */
#include "Libraries/OrvaneCommon/WeightFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Platform/Array/io.h"
#include "Platform/Concurrency/WorkerPool.h"
#include "Platform/JSON/Parser.h"
#include "Platform/Log/Log.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

const platform::Logger& weightsLog() {
  static const platform::Logger log("orvane-lm", "weights");
  return log;
}

// 64 MiB: 64 shifted left by 20 bits.
constexpr std::uintmax_t kMaximumIndexBytes = std::uintmax_t{64} << 20;

// A shard name joined to the directory must stay inside it: one plain name.
bool isPlainFileName(const std::string& name) {
  // Rejects empty names, dot entries, any name with a slash and embedded NULs; e.g.
  // "../x.safetensors" and "sub/a.safetensors" both fail.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::vector<fs::path> topLevelSafetensorURLs(const fs::path& directory) {
  std::vector<fs::path> urls;
  std::error_code error;
  // Errors are swallowed: an unreadable directory gives an empty list, and an error while
  // iterating keeps the files found so far.
  fs::directory_iterator it(directory, error);
  if (error) return urls;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    if (path.extension() == ".safetensors") urls.push_back(path);
  }
  // Sorting by file name makes the order independent of how the directory enumerates its entries.
  std::sort(urls.begin(), urls.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return urls;
}

std::optional<std::vector<fs::path>> indexedWeightURLs(const fs::path& directory) {
  const fs::path indexPath = directory / kSafetensorsIndexFileName;
  std::error_code error;
  // No index, or one whose existence cannot be checked, leads to the name-based selection.
  if (!fs::exists(indexPath, error)) return std::nullopt;
  // An index maps names to file names: a few megabytes even for the largest models.
  const auto size = fs::file_size(indexPath, error);
  // When the size cannot be read the size check is skipped.
  if (!error && size > kMaximumIndexBytes)
    throw DecodingError::dataCorrupted({}, std::string(kSafetensorsIndexFileName) + " is larger than 64 MiB");
  const std::string text = platform::json::readFile(indexPath.string());
  // Read, parse and decode errors escape to the caller of safetensorWeightURLs; they do not lead
  // to the fallback.
  const SafetensorsIndex index = SafetensorsIndex::decode(JSONReader::parseJSON5(text));

  // The set lists each shard once in name order however many tensors point at it; e.g. three
  // tensors in "b" and one in "a" give a, b.
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : index.weightMap) shards.insert(shard);
  if (shards.empty()) return std::nullopt;
  std::vector<fs::path> urls;
  urls.reserve(shards.size());
  for (const auto& shard : shards) {
    if (!isPlainFileName(shard)) {
      weightsLog().notice("Ignoring " + std::string(kSafetensorsIndexFileName) + ": shard '" + shard +
                          "' is not a file name in the model directory");
      // One unusable or missing shard discards the whole index, so this function returns either
      // every indexed shard or none.
      return std::nullopt;
    }
    fs::path url = directory / shard;
    if (!fs::exists(url, error)) return std::nullopt;
    urls.push_back(std::move(url));
  }
  return urls;
}

std::vector<fs::path> conventionalWeightURLs(const std::vector<fs::path>& topLevel) {
  // "model" wins outright: files starting with "weight" are used only when no name starts with
  // "model".
  for (const char* prefix : {"model", "weight"}) {
    std::vector<fs::path> kept;
    for (const auto& url : topLevel)
      if (url.filename().string().starts_with(prefix)) kept.push_back(url);
    if (!kept.empty()) return kept;
  }
  return topLevel;
}

struct Malformed : std::runtime_error {
  explicit Malformed(const fs::path& url)
      : std::runtime_error("Malformed safetensors header in '" + url.string() + "'") {}
};

class ReadOnlyFile {
 public:
  // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
  explicit ReadOnlyFile(const fs::path& url) : fd_(::open(url.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open '" + url.string() + "'");
  }
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "Cannot read");
    return std::uint64_t(st.st_size);
  }

  // Reads up to n bytes at offset; fewer only at the end of the file.
  std::size_t read(void* into, std::size_t n, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < n) {
      // pread leaves the file offset alone, so a short read simply continues at offset + done;
      // EINTR retries the same call.
      const ssize_t got = ::pread(fd_, static_cast<char*>(into) + done, n - done, off_t(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "Cannot read");
      }
      // Zero bytes is end of file, so the caller gets a short count instead of a loop that never
      // ends.
      if (got == 0) break;
      done += std::size_t(got);
    }
    return done;
  }

 private:
  int fd_;
};

std::optional<std::int64_t> offsetValue(const platform::json::Value& v) {
  // Offsets written as floats are accepted only when non-negative, whole and below about 2^63;
  // e.g. 1024.0 gives 1024 while 1.5 and -1 give absent.
  if (v.isInteger()) return v.integerValue();
  if (v.isFloating()) {
    const double d = v.floatingValue();
    if (d >= 0 && d < 9.2e18 && d == double(std::int64_t(d))) return std::int64_t(d);
  }
  return std::nullopt;
}

}  // namespace

SafetensorsIndex SafetensorsIndex::decode(const JSONReader& reader) {
  SafetensorsIndex index;
  const JSONReader map = reader["weight_map"];
  // weight_map maps each tensor name to the shard file that holds it.
  for (const auto& key : map.keys()) index.weightMap[key] = map[key].string();
  return index;
}

std::vector<fs::path> safetensorWeightURLs(const fs::path& directory, WeightFileSelection selection,
                                           const std::vector<std::string>& additionalFiles) {
  std::vector<fs::path> urls;
  // allFilesPresent ignores the index; automatic tries the index first and then the name
  // conventions.
  if (selection == WeightFileSelection::allFilesPresent) {
    urls = topLevelSafetensorURLs(directory);
  } else if (auto indexed = indexedWeightURLs(directory)) {
    urls = std::move(*indexed);
  } else {
    urls = conventionalWeightURLs(topLevelSafetensorURLs(directory));
  }

  // Extra files follow the chosen ones in the given order, skipping names that do not exist or
  // that normalise to a listed path; e.g. "./model.safetensors" matches "model.safetensors".
  std::set<fs::path> seen;
  for (const auto& url : urls) seen.insert(url.lexically_normal());
  for (const auto& name : additionalFiles) {
    fs::path url = directory / name;
    std::error_code error;
    if (!fs::exists(url, error)) continue;
    if (seen.insert(url.lexically_normal()).second) urls.push_back(std::move(url));
  }
  return urls;
}

std::vector<SafetensorSpan> safetensorSpansInFileOrder(const fs::path& url) {
  const ReadOnlyFile file(url);
  unsigned char lengthBytes[8];
  // A safetensors file opens with an 8-byte little-endian header length, followed by that many
  // bytes of JSON.
  if (file.read(lengthBytes, 8, 0) < 8) throw Malformed(url);
  std::uint64_t length = 0;
  // Built from the last byte down, so bytes 10 00 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) length = (length << 8) | lengthBytes[i];
  // A zero length or one above 512 MiB is rejected before the header string is allocated.
  if (length == 0 || length > (std::uint64_t{512} << 20)) throw Malformed(url);

  std::string header(length, '\0');
  if (file.read(header.data(), length, 8) < length) throw Malformed(url);
  const platform::json::Value root = platform::json::parse(header);
  if (!root.isObject()) throw Malformed(url);
  // Spans must lie inside the file, which also bounds their sum.
  const std::uint64_t fileSize = file.size();
  // The bytes after the header; min keeps the subtraction from wrapping for a file shorter than 8
  // + length.
  const auto dataBytes = static_cast<std::int64_t>(fileSize - std::min(fileSize, 8 + length));

  struct Record {
    std::string name;
    std::int64_t begin;
    std::int64_t count;
  };
  std::vector<Record> records;
  records.reserve(root.size());
  bool malformed = false;
  root.forEachMember([&](std::string_view name, const platform::json::Value& entry) {
    // __metadata__ holds no tensor. After the first bad entry the rest are skipped and the whole
    // file is reported malformed below.
    if (malformed || name == "__metadata__") return;
    const auto offsets = entry.isObject() ? entry.find("data_offsets") : std::nullopt;
    if (!offsets || !offsets->isArray() || offsets->size() != 2) {
      malformed = true;
      return;
    }
    const auto begin = offsetValue(offsets->at(0));
    const auto end = offsetValue(offsets->at(1));
    // Offsets count from the start of the data section: e.g. 0, 16 in a file with 100 data bytes
    // is a 16-byte tensor, while 90, 120 fails.
    if (!begin || !end || *begin < 0 || *end < *begin || *end > dataBytes) {
      malformed = true;
      return;
    }
    records.push_back({std::string(name), *begin, *end - *begin});
  });
  if (malformed) throw Malformed(url);

  // Stable, so entries with equal start offsets, such as empty tensors, keep their header order.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.begin < b.begin; });
  std::vector<SafetensorSpan> spans;
  spans.reserve(records.size());
  for (auto& r : records) spans.push_back({std::move(r.name), r.count});
  return spans;
}

// Cuts after the element at which the running sum first reaches j * total / groupCount for j = 1,
// 2, ..., giving at most groupCount ranges. E.g. counts 4, 4, 4, 4 with groupCount 2: the limit 8
// is reached at index 1, so the ranges are [0, 2) and [2, 4).
std::vector<IndexRange> contiguousLoadGroups(std::span<const std::int64_t> byteCounts, std::int64_t groupCount) {
  const std::size_t n = byteCounts.size();
  if (n == 0) return {};
  std::int64_t total = 0;
  for (auto c : byteCounts)
    if (__builtin_add_overflow(total, c, &total)) return {{0, n}};
  if (groupCount < 2 || total <= 0) return {{0, n}};

  std::vector<IndexRange> ranges;
  std::int64_t sum = 0;
  std::size_t start = 0;
  std::int64_t threshold = 1;
  for (std::size_t i = 0; i < n; ++i) {
    sum += byteCounts[i];
    // j * T / groupCount without overflow: T and groupCount are byte-sized.
    const auto limit = static_cast<std::int64_t>((static_cast<__int128>(threshold) * total) / groupCount);
    // At most one cut per element; e.g. counts 10, 1, 1 with groupCount 3 cut after index 0 (10 ≥
    // 4) and after index 1 (11 ≥ 8), giving three ranges.
    if (threshold < groupCount && sum >= limit) {
      ranges.push_back({start, i + 1});
      start = i + 1;
      ++threshold;
    }
  }
  if (start < n) ranges.push_back({start, n});
  return ranges;
}

std::vector<WeightLoadItem> planWeightLoad(const std::vector<std::optional<std::vector<SafetensorSpan>>>& spans,
                                           std::size_t processors) {
  // Sums saturate: byte counts come from file headers.
  auto add = [](std::int64_t a, std::int64_t b) {
    std::int64_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
  };
  std::int64_t total = 0;
  for (const auto& file : spans)
    if (file)
      for (const auto& s : *file) total = add(total, s.byteCount);
  // The total is shared over 4 to 16 groups by CPU count; e.g. 40 GB on 8 CPUs gives 5 GB per
  // group, raised to kMinimumLoadGroupBytes when smaller.
  const auto divisor = static_cast<std::int64_t>(std::clamp<std::size_t>(processors, 4, 16));
  std::int64_t target = total / divisor;
  if (target <= kMinimumLoadGroupBytes) target = kMinimumLoadGroupBytes;

  std::vector<WeightLoadItem> items;
  for (std::size_t f = 0; f < spans.size(); ++f) {
    // A file whose header could not be read, or that lists no tensors, becomes one item without
    // names, which loads the whole file.
    if (!spans[f] || spans[f]->empty()) {
      items.push_back({f, std::nullopt});
      continue;
    }
    const auto& fileSpans = *spans[f];
    std::vector<std::int64_t> counts;
    counts.reserve(fileSpans.size());
    std::int64_t fileTotal = 0;
    for (const auto& s : fileSpans) {
      counts.push_back(s.byteCount);
      fileTotal = add(fileTotal, s.byteCount);
    }
    // A file under twice the target stays one group; e.g. a 12 GB file with a 5 GB target gives k
    // = 2 and splits in two by bytes.
    const std::int64_t k = fileTotal / target;
    for (const auto& range : contiguousLoadGroups(counts, k < 2 ? 1 : k)) {
      std::vector<std::string> names;
      names.reserve(range.end - range.begin);
      for (std::size_t i = range.begin; i < range.end; ++i) names.push_back(fileSpans[i].name);
      items.push_back({f, std::move(names)});
    }
  }
  return items;
}

namespace {

// What the workers share: one slot per file, and the first error in time.
class ConcurrentLoadState {
 public:
  // One slot per file index, so the final merge runs in file order whichever worker finishes
  // first.
  explicit ConcurrentLoadState(std::size_t files) : perFile_(files), perFileMetadata_(files) {}

  void merge(std::size_t file, WeightMap weights, WeightMetadata metadata) {
    std::lock_guard lock(lock_);
    auto& slot = perFile_[file];
    // The first group of a file moves its map in whole; later groups insert name by name, a
    // repeated name taking the later array.
    if (slot.empty()) {
      slot = std::move(weights);
    } else {
      for (auto& [name, a] : weights) slot.insert_or_assign(name, std::move(a));
    }
    // Every group of a file reads the same header, so whichever group merges last leaves the same
    // metadata.
    perFileMetadata_[file] = std::move(metadata);
  }

  void record(std::exception_ptr error) {
    std::lock_guard lock(lock_);
    // Later errors are dropped; only the first one recorded is kept.
    if (!firstError_) firstError_ = std::move(error);
  }

  LoadedWeights result() {
    std::lock_guard lock(lock_);
    // Called once the workers are done; a recorded error discards every loaded array.
    if (firstError_) std::rethrow_exception(firstError_);
    LoadedWeights out;
    std::size_t count = 0;
    for (const auto& file : perFile_) count += file.size();
    out.weights.reserve(count);
    for (auto& file : perFile_)
      for (auto& [name, a] : file) out.weights.insert_or_assign(name, std::move(a));
    // The metadata is that of the first file that has any.
    for (auto& metadata : perFileMetadata_)
      if (!metadata.empty()) {
        out.metadata = std::move(metadata);
        break;
      }
    perFile_.clear();
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<WeightMap> perFile_;
  std::vector<WeightMetadata> perFileMetadata_;
  std::exception_ptr firstError_;
};

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// A group's tensors lie back to back in the mapping: one populate call per
// contiguous run reads and maps its pages in the kernel, far cheaper than
// faulting them in page by page. False where the kernel lacks it (before 5.14).
// A page that cannot be read (an I/O error, a file cut short since it was
// mapped) is an error here rather than a SIGBUS at its first use.
bool populateMapped(const std::vector<mx::array>& arrays, const fs::path& url) {
  // Page size is read once; the masks below assume it is a power of two.
  static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  ranges.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto& data = a.data_shared_ptr();
    // Skips empty arrays and arrays whose data has no owner.
    if (!data || !data->owner || a.nbytes() == 0) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(a.buffer_ptr());
    // Each range starts at its page boundary because madvise needs an aligned address.
    ranges.emplace_back(begin & ~(page - 1), begin + a.buffer_size());
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 0; i < ranges.size();) {
    auto [begin, end] = ranges[i];
    std::size_t j = i + 1;
    // Ranges that overlap or lie within a page of each other merge into one call; e.g. with 4 KiB
    // pages, [0x1000, 0x1800) and [0x2400, 0x3000) become [0x1000, 0x3000).
    for (; j < ranges.size() && ranges[j].first <= end + page; ++j) end = std::max(end, ranges[j].second);
    const std::uintptr_t length = ((end - begin) + page - 1) & ~(page - 1);
    while (madvise(reinterpret_cast<void*>(begin), length, MADV_POPULATE_READ) != 0) {
      // EINVAL is taken as missing support and the whole group falls back to page_in; EINTR and
      // EAGAIN retry the same range.
      if (errno == EINVAL) return false;
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot read weights from '" + url.string() + "'");
    }
    i = j;
  }
  return true;
}

void loadItem(const WeightLoadItem& item, const fs::path& url, ConcurrentLoadState& state) {
  mx::SafetensorsLoad loaded;
  try {
    // A load failure is recorded instead of thrown so the other groups keep running.
    loaded = mx::load_safetensors(url.string());
  } catch (...) {
    state.record(std::current_exception());
    return;
  }
  WeightMap kept;
  // Only the group's tensors are kept, names absent from the file being skipped; the rest are
  // released at once.
  if (item.names) {
    kept.reserve(item.names->size());
    for (const auto& name : *item.names) {
      auto it = loaded.first.find(name);
      if (it != loaded.first.end()) kept.emplace(name, std::move(it->second));
    }
    loaded.first.clear();
  } else {
    kept = std::move(loaded.first);
  }
  if (!kept.empty()) {
    // The arrays alias the mapping: reading their pages here is the disk read.
    std::vector<mx::array> arrays;
    arrays.reserve(kept.size());
    for (const auto& [name, a] : kept) arrays.push_back(a);
    // Without kernel support mx::page_in touches the pages instead.
    if (!populateMapped(arrays, url)) mx::page_in(arrays);
  }
  state.merge(item.file, std::move(kept), WeightMetadata(loaded.second.begin(), loaded.second.end()));
}

}  // namespace

LoadedWeights loadWeightArrays(const std::vector<fs::path>& urls) {
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans;
  spans.reserve(urls.size());
  for (const auto& url : urls) {
    try {
      // A file whose header cannot be read gets no spans and is loaded whole as a single item.
      spans.emplace_back(safetensorSpansInFileOrder(url));
    } catch (...) {
      // The reader reports what is wrong with the file when it reads it whole.
      spans.emplace_back(std::nullopt);
    }
  }
  // Each item names a file index into urls and, optionally, the tensors it loads.
  const std::vector<WeightLoadItem> items = planWeightLoad(spans, platform::availableCpuCount());
  weightsLog().lazy(platform::LogLevel::debug, [&] {
    return "Reading " + std::to_string(urls.size()) + " weight files in " + std::to_string(items.size()) + " groups";
  });

  ConcurrentLoadState state(urls.size());
  // Errors are caught here as well so that one thrown outside loadItem's own try, such as from
  // merge, is recorded instead of leaving the worker.
  platform::WorkerPool::shared().parallelFor(items.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        loadItem(items[i], urls[items[i].file], state);
      } catch (...) {
        state.record(std::current_exception());
      }
    }
  });
  // Rethrows the first recorded error once parallelFor has returned.
  LoadedWeights result = state.result();

  // Groups are few and large; the first touch of every page (which costs a
  // trap on some hypervisors even once the page is mapped) is spread over the
  // whole pool, tensor by tensor.
  std::vector<const mx::array*> arrays;
  arrays.reserve(result.weights.size());
  for (const auto& [name, a] : result.weights) arrays.push_back(&a);
  platform::WorkerPool::shared().parallelFor(arrays.size(), 1, [&](std::size_t begin, std::size_t end) {
    // Each tensor is touched by whichever worker takes its index, so the first-touch cost is
    // spread over the pool.
    for (std::size_t i = begin; i < end; ++i) mx::page_in({*arrays[i]});
  });
  return result;
}

}  // namespace orvane
