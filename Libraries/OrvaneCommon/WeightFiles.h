#pragma once
// The weight files of a model directory and their parallel reading: which
// safetensors files make up the checkpoint, the byte spans of their tensors,
// and the split of every file into contiguous groups that the worker pool
// reads at the same time from the files' memory mappings.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Libraries/OrvaneCommon/WeightFileSelection.h"
#include "Platform/Array/array.h"

namespace orvane {

class JSONReader;

using WeightMap = std::unordered_map<std::string, mx::array>;
using WeightMetadata = std::unordered_map<std::string, std::string>;

// "model.safetensors.index.json": "weight_map" (tensor name -> shard file
// name) is required; every other key is ignored.
struct SafetensorsIndex {
  std::map<std::string, std::string> weightMap;

  static SafetensorsIndex decode(const JSONReader& reader);
};

inline constexpr const char* kSafetensorsIndexFileName = "model.safetensors.index.json";

// Throws when an existing index cannot be read or decoded (DecodingError; an
// index above 64 MiB is refused unread). An
// index naming no shard, a missing shard, or a shard that is not a plain file
// name of the directory ("../x", "/abs", "sub/x") is not used.
std::vector<std::filesystem::path> safetensorWeightURLs(const std::filesystem::path& directory,
                                                        WeightFileSelection selection,
                                                        const std::vector<std::string>& additionalFiles = {});

struct SafetensorSpan {
  std::string name;
  std::int64_t byteCount = 0;
  friend bool operator==(const SafetensorSpan&, const SafetensorSpan&) = default;
};

// The tensors of a safetensors file in the order of their data. Reads only the
// header; throws when the file cannot be opened, its header is malformed
// (length 0 or above 512 MiB, truncated, not an object, an entry without two
// ordered "data_offsets" inside the file) or not JSON.
std::vector<SafetensorSpan> safetensorSpansInFileOrder(const std::filesystem::path& url);

// Half-open index range [begin, end).
struct IndexRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// At most groupCount non-empty contiguous ranges covering all indices, closed
// when the running sum passes each j/groupCount of the total.
std::vector<IndexRange> contiguousLoadGroups(std::span<const std::int64_t> byteCounts, std::int64_t groupCount);

// One unit of parallel reading: a whole file, or the named tensors of one.
struct WeightLoadItem {
  std::size_t file = 0;
  std::optional<std::vector<std::string>> names;  // none: the whole file
};

inline constexpr std::int64_t kMinimumLoadGroupBytes = std::int64_t{256} << 20;

// The items for files with these spans (none: the header could not be read),
// for `processors` active processors (taken as 4 to 16): groups of about
// total / processors bytes, at least 256 MiB.
std::vector<WeightLoadItem> planWeightLoad(const std::vector<std::optional<std::vector<SafetensorSpan>>>& spans,
                                           std::size_t processors);

struct LoadedWeights {
  WeightMap weights;
  WeightMetadata metadata;
};

// Reads every tensor of the files on the worker pool (the caller's thread takes
// part) and returns them with the first non-empty header metadata in file
// order; a later file's tensor replaces an earlier one of the same name. The
// arrays alias the files' mappings; each worker reads its group's pages. The
// first read error of any worker is thrown once all have finished.
LoadedWeights loadWeightArrays(const std::vector<std::filesystem::path>& urls);

}  // namespace orvane
