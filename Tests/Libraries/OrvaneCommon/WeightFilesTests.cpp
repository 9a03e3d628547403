// Weight files: which files a directory's checkpoint is, the header spans,
// the group split and the parallel read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <optional>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/WeightFiles.h"
#include "Platform/Array/io.h"
#include "Platform/Array/ops.h"
#include "Tests/Libraries/OrvaneCommon/WeightTestSupport.h"

namespace orvane {
namespace {

using testing::ScratchDirectory;
using Tensors = std::vector<std::pair<std::string, mx::array>>;

// Reduces each returned path to its bare file name, keeping the order, so the expectations don't
// depend on where the scratch directory was created.
std::vector<std::string> fileNames(const std::vector<std::filesystem::path>& urls) {
  std::vector<std::string> names;
  for (const auto& u : urls) names.push_back(u.filename().string());
  return names;
}

// Builds index JSON that maps keys "t0", "t1", … to the given shard names in order, with a comma
// before every entry but the first. For example {"a", "b"} gives {"metadata": {"total_size": 10},
// "weight_map": {"t0": "a","t1": "b"}}. Because each shard gets its own key, the same shard can be
// named more than once.
std::string indexNaming(const std::vector<std::string>& shards) {
  std::string map;
  for (size_t i = 0; i < shards.size(); ++i)
    map.append(i ? ",\"t" : "\"t").append(std::to_string(i)).append("\": \"").append(shards[i]).append("\"");
  return "{\"metadata\": {\"total_size\": 10}, \"weight_map\": {" + map + "}}";
}

// One selection scenario: the files written into a fresh directory, optional index text, the
// selection mode, the extra names passed to the call, and the file names expected back in the
// returned order.
struct SelectionCase {
  const char* title;
  std::vector<std::string> files;
  std::optional<std::string> index;
  WeightFileSelection selection;
  std::vector<std::string> additional;
  std::vector<std::string> expected;
};

TEST(WeightFileSelectionTest, ChoosesTheCheckpointFiles) {
  // The rows expect the following. Index shards come back sorted and deduplicated. Shards the
  // index names but the directory lacks are dropped. With an empty weight_map, only
  // model.safetensors is kept. The extension match is case-sensitive, so a.SAFETENSORS is never
  // picked. Missing extra names are dropped, and "./projector.safetensors" collapses into
  // "projector.safetensors". allFilesPresent returns every .safetensors file and ignores the
  // index.
  const std::vector<SelectionCase> cases = {
      {"index names both shards",
       {"model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors", "other.safetensors"},
       indexNaming({"model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors",
                    "model-00002-of-00002.safetensors"}),
       WeightFileSelection::automatic,
       {},
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"index names a missing shard",
       {"model-00001-of-00002.safetensors", "adapter.safetensors"},
       indexNaming({"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}),
       WeightFileSelection::automatic,
       {},
       {"model-00001-of-00002.safetensors"}},
      {"empty index",
       {"model.safetensors", "x.safetensors"},
       std::string("{\"weight_map\": {}}"),
       WeightFileSelection::automatic,
       {},
       {"model.safetensors"}},
      {"weight prefix", {"weights.safetensors", "extra.safetensors"}, {}, WeightFileSelection::automatic, {},
       {"weights.safetensors"}},
      {"all files", {"weights.safetensors", "extra.safetensors"}, {}, WeightFileSelection::allFilesPresent, {},
       {"extra.safetensors", "weights.safetensors"}},
      {"no prefix matches", {"consolidated.safetensors", "notes.txt", "a.SAFETENSORS"}, {},
       WeightFileSelection::automatic, {}, {"consolidated.safetensors"}},
      {"extra files", {"model.safetensors", "projector.safetensors"}, {}, WeightFileSelection::automatic,
       {"model.safetensors", "missing.safetensors", "projector.safetensors", "./projector.safetensors"},
       {"model.safetensors", "projector.safetensors"}},
      {"all files ignore the index", {"model-1.safetensors", "z.safetensors"}, indexNaming({"model-1.safetensors"}),
       WeightFileSelection::allFilesPresent, {}, {"model-1.safetensors", "z.safetensors"}},
  };
  // Each case gets its own directory. Every file holds the single byte "x" because selection looks
  // only at names, never at contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDirectory dir;
    for (const auto& f : c.files) dir.write(f, "x");
    // The index file is written only for cases that carry one; the others exercise the fallback
    // rules.
    if (c.index) dir.write(kSafetensorsIndexFileName, *c.index);
    // EXPECT_EQ on vectors compares element by element, so the order of the returned files is part
    // of the expectation.
    EXPECT_EQ(fileNames(safetensorWeightURLs(dir.path(), c.selection, c.additional)), c.expected);
  }
}

TEST(WeightFileSelectionTest, AnIndexWithoutWeightMapOrUnreadableFailsTheSelection) {
  // A missing weight_map, a weight_map value that is not a string, and text that is not JSON all
  // throw. Unlike a missing shard, they don't fall back to other files.
  for (const char* text : {"{\"metadata\": {}}", "{\"weight_map\": {\"a\": 3}}", "not json"}) {
    SCOPED_TRACE(text);
    ScratchDirectory dir;
    dir.write("model.safetensors", "x");
    dir.write(kSafetensorsIndexFileName, text);
    EXPECT_THROW(safetensorWeightURLs(dir.path(), WeightFileSelection::automatic), DecodingError);
  }
}

TEST(WeightFileSelectionTest, AnOversizedIndexIsRefusedUnread) {
  ScratchDirectory dir;
  dir.write("model.safetensors", "x");
  dir.write(kSafetensorsIndexFileName, "{}");
  // resize_file extends the two-byte "{}" with zero bytes to 67,108,865 bytes, one byte over 64
  // MiB (64 << 20 = 67,108,864). The test expects DecodingError for a file of that size.
  std::filesystem::resize_file(dir / kSafetensorsIndexFileName, (std::uintmax_t{64} << 20) + 1);
  EXPECT_THROW(safetensorWeightURLs(dir.path(), WeightFileSelection::automatic), DecodingError);
}

// Shard names come from the checkpoint: one naming anything but a file of the
// directory itself makes the index unusable, and nothing outside is read.
TEST(WeightFileSelectionTest, ShardNamesOutsideTheDirectoryDiscardTheIndex) {
  ScratchDirectory root;
  root.write("outside.safetensors", "x");
  root.write("model/sub/inner.safetensors", "x");
  root.write("model/model-00001-of-00001.safetensors", "x");
  // The checkpoint sits one level below root, so "../outside.safetensors" and the absolute path
  // point at a file that really exists.
  const auto dir = root / "model";
  const std::string absolute = (root / "outside.safetensors").string();
  // The names tried are: a parent-relative path, an absolute path, a path into a subdirectory, a
  // bare "..", and the empty string.
  for (const std::string& bad : {std::string("../outside.safetensors"), absolute, std::string("sub/inner.safetensors"),
                                 std::string(".."), std::string("")}) {
    SCOPED_TRACE(bad);
    // The temporary ofstream truncates and rewrites the index on each pass and closes at the end
    // of the statement, so the file is complete before the selection reads it.
    std::ofstream(dir / kSafetensorsIndexFileName)
        << indexNaming({"model-00001-of-00001.safetensors", bad});
    // Only the one shard that sits in the directory is expected back, and nothing from sub/ or the
    // parent.
    EXPECT_EQ(fileNames(safetensorWeightURLs(dir, WeightFileSelection::automatic)),
              std::vector<std::string>{"model-00001-of-00001.safetensors"});
  }
}

TEST(WeightGroupsTest, SplitsByRunningSum) {
  struct Case {
    std::vector<std::int64_t> counts;
    std::int64_t groups;
    std::vector<IndexRange> expected;
  };
  // Each expected range is a half-open {begin, end} over the counts, in order. The rows show
  // several limits. There are never more groups than entries ({1,1,1} into 8 gives 3). A large
  // first count takes a group of its own. All-zero counts give one group. Empty counts give no
  // ranges. A total that overflows int64 falls back to one group.
  const std::vector<Case> cases = {
      {{100, 1, 1, 1}, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {{1, 1, 1, 1}, 2, {{0, 2}, {2, 4}}},
      {{5}, 3, {{0, 1}}},
      {{0, 0}, 4, {{0, 2}}},
      {{}, 4, {}},
      {{3, 3, 3}, 1, {{0, 3}}},
      {{1, 1, 1, 1, 1, 1}, 3, {{0, 2}, {2, 4}, {4, 6}}},
      {{1, 1, 1}, 8, {{0, 1}, {1, 2}, {2, 3}}},
      {{INT64_MAX, INT64_MAX}, 2, {{0, 2}}},  // a sum beyond 64 bits: one group
  };
  for (const auto& c : cases) {
    const auto ranges = contiguousLoadGroups(c.counts, c.groups);
    // The counts vector can't be streamed, so the failure message reports only its length and the
    // requested group count.
    EXPECT_EQ(ranges, c.expected) << "counts " << c.counts.size() << " into " << c.groups;
  }
}

TEST(WeightGroupsTest, PlanSplitsLargeShardsAndKeepsSmallFilesWhole) {
  // Two shards of 3 GiB (48 tensors of 64 MiB) on 10 processors: groups of 6 GiB / 10, five per shard.
  std::vector<SafetensorSpan> shard;
  // Each tensor is named "t<i>" and spans 64 << 20 = 67,108,864 bytes, so 48 of them make 3 GiB
  // per shard.
  for (int i = 0; i < 48; ++i) shard.push_back({std::string("t").append(std::to_string(i)), std::int64_t{64} << 20});
  // The same span list stands for two files, so the plan sees 6 GiB in total.
  auto items = planWeightLoad({shard, shard}, 10);
  ASSERT_EQ(items.size(), 10u);
  std::vector<size_t> perFile(2);
  size_t names = 0;
  for (const auto& item : items) {
    // item.file is the index of the file within the list passed in. Counting items per file checks
    // the five-and-five split.
    ++perFile[item.file];
    ASSERT_TRUE(item.names.has_value());
    names += item.names->size();
  }
  EXPECT_EQ(perFile, (std::vector<size_t>{5, 5}));
  // 96 = 2 × 48: across all items, the name lists together hold every tensor of both files.
  EXPECT_EQ(names, 96u);
  // Items 0 through 4 belong to the first file and keep the data order: the first item starts at
  // t0 and the fifth ends at t47.
  EXPECT_EQ(items[0].names->front(), "t0");
  EXPECT_EQ(items[4].names->back(), "t47");

  // Small files: one item each; an unreadable header or no tensors: the whole file.
  items = planWeightLoad({std::vector<SafetensorSpan>{{"a", 10}, {"b", 20}}, std::nullopt,
                          std::vector<SafetensorSpan>{}},
                         64);
  ASSERT_EQ(items.size(), 3u);
  // Both tensors of the small file go into a single item, in span order.
  EXPECT_EQ(items[0].names, (std::vector<std::string>{"a", "b"}));
  // A nullopt names list marks an item that reads its whole file.
  EXPECT_FALSE(items[1].names.has_value());
  EXPECT_FALSE(items[2].names.has_value());
}

// Written independently of our writer: two tensors whose data lie in the
// reverse of their header order, and metadata.
std::string handMadeShard() {
  // "a" is BF16 [2,2]: 4 × 2 = 8 bytes at offsets [0,8]. "b" is F32 [2]: 2 × 4 = 8 bytes at
  // [8,16]. The header lists b first, so header order and data order differ.
  const std::string header =
      R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]},)"
      R"("a":{"dtype":"BF16","shape":[2,2],"data_offsets":[0,8]},"__metadata__":{"format":"pt"}})";
  std::string data;
  // Each value of "a" is written as 2 little-endian bytes, then each value of "b" as 4 bytes,
  // giving the 16 data bytes the offsets cover.
  for (std::uint16_t bits : {0x3F80, 0xC000, 0x3F00, 0x4040}) testing::appendLittleEndian(data, bits, 2);  // 1 -2 .5 3
  for (std::uint32_t bits : {0x3FC00000u, 0xBE800000u}) testing::appendLittleEndian(data, bits, 4);         // 1.5 -.25
  return testing::safetensorsBytes(header, data);
}

TEST(WeightSpansTest, SpansFollowTheDataOrder) {
  ScratchDirectory dir;
  dir.write("model.safetensors", handMadeShard());
  // Spans are ordered by data offset, so "a" precedes "b" despite the header. Each size is end
  // minus start: 8 bytes.
  EXPECT_EQ(safetensorSpansInFileOrder(dir / "model.safetensors"),
            (std::vector<SafetensorSpan>{{"a", 8}, {"b", 8}}));
}

TEST(WeightSpansTest, MalformedHeadersAreRefused) {
  std::string huge;
  // An 8-byte little-endian header length of 512 MiB + 1, one byte over the stated limit.
  testing::appendLittleEndian(huge, (std::uint64_t{512} << 20) + 1, 8);
  std::string zero(8, '\0');
  std::string truncated;
  // Declares a 100-byte header, but only the 5 bytes "{\"a\":" follow.
  testing::appendLittleEndian(truncated, 100, 8);
  truncated += "{\"a\":";
  // Each case breaks one rule. "short" has fewer than the 8 length bytes. A header length may be
  // neither zero nor over 512 MiB. The header must be complete, an object, and valid JSON. Each
  // tensor needs exactly two data_offsets with start ≤ end, and the end may not lie past the 4
  // data bytes.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"short", "abc"},
      {"zero length", zero + "{}"},
      {"above 512 MiB", huge + "{}"},
      {"truncated", truncated},
      {"no data_offsets", testing::safetensorsBytes(R"({"a":{"dtype":"F32","shape":[1]}})", "1234")},
      {"reversed offsets", testing::safetensorsBytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", "1234")},
      {"three offsets", testing::safetensorsBytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}})", "1234")},
      {"beyond the end", testing::safetensorsBytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,9000000000000000000]}})", "1234")},
      {"not an object", testing::safetensorsBytes("[1,2]", "")},
      {"not json", testing::safetensorsBytes("{oops", "")},
  };
  for (const auto& [title, bytes] : cases) {
    SCOPED_TRACE(title);
    ScratchDirectory dir;
    dir.write("model.safetensors", bytes);
    EXPECT_ANY_THROW(safetensorSpansInFileOrder(dir / "model.safetensors"));
    // The loader then reads the file whole, and the reader names the fault.
    EXPECT_ANY_THROW(loadWeightArrays({dir / "model.safetensors"}));
  }
  // A path that doesn't exist must throw as well.
  EXPECT_ANY_THROW(safetensorSpansInFileOrder("/nonexistent/model.safetensors"));
}

// Flattens the array and converts it to float32, so BF16 and F16 values can be compared as plain
// floats by flat index.
float valueAt(const mx::array& a, int i) {
  return mx::astype(mx::reshape(a, {-1}), mx::float32).data<float>()[i];
}

TEST(WeightReadTest, ReadsEveryShardWithMetadataLaterFilesWinning) {
  ScratchDirectory dir;
  dir.write("model-00001-of-00003.safetensors", handMadeShard());
  mx::save_safetensors((dir / "model-00002-of-00003.safetensors").string(),
                       Tensors{{"c", mx::array({1.0f, 2.0f, 3.0f}, {3}, mx::float16)},
                        {"b", mx::array({7.0f, 8.0f}, {2})}},
                       {{"format", "mlx"}});
  mx::save_safetensors((dir / "model-00003-of-00003.safetensors").string(),
                       Tensors{{"d", mx::arange(0.0, 64.0, mx::float32)}});
  dir.write(kSafetensorsIndexFileName,
            R"({"weight_map": {"a": "model-00001-of-00003.safetensors", "b": "model-00002-of-00003.safetensors",
                "c": "model-00002-of-00003.safetensors", "d": "model-00003-of-00003.safetensors"}})");

  // The files come from the automatic selection, so the index decides which three shards are read.
  const auto loaded = loadWeightArrays(safetensorWeightURLs(dir.path(), WeightFileSelection::automatic));
  // Four names, not five: "b" appears in both the first and second files but is kept once.
  ASSERT_EQ(loaded.weights.size(), 4u);
  const auto& a = loaded.weights.at("a");
  EXPECT_EQ(a.dtype(), mx::bfloat16);
  EXPECT_EQ(a.shape(), (mx::Shape{2, 2}));
  const float expectedA[] = {1, -2, 0.5f, 3};
  // The BF16 values decoded from the hand-made bytes, compared in row-major order.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(valueAt(a, i), expectedA[i]);
  EXPECT_EQ(loaded.weights.at("b").dtype(), mx::float32);
  EXPECT_EQ(valueAt(loaded.weights.at("b"), 0), 7.0f);  // the second file's "b"
  // The F16 dtype written by save_safetensors survives the read.
  EXPECT_EQ(loaded.weights.at("c").dtype(), mx::float16);
  EXPECT_EQ(valueAt(loaded.weights.at("c"), 2), 3.0f);
  EXPECT_EQ(valueAt(loaded.weights.at("d"), 63), 63.0f);
  // The expected metadata is the first shard's {"format": "pt"}, not the second shard's "mlx"
  // entry.
  EXPECT_EQ(loaded.metadata, (WeightMetadata{{"format", "pt"}}));
}

TEST(WeightReadTest, SeveralLoadsAtOnce) {
  ScratchDirectory dir;
  dir.write("model-1.safetensors", handMadeShard());
  // 4096 float32 values (16 KiB) make the second file larger than the hand-made one.
  mx::save_safetensors((dir / "model-2.safetensors").string(), Tensors{{"d", mx::arange(0.0, 4096.0, mx::float32)}});
  const std::vector<std::filesystem::path> urls{dir / "model-1.safetensors", dir / "model-2.safetensors"};
  std::vector<std::thread> threads;
  // Four threads increment the counter concurrently, so it must be atomic. 4 threads × 5 loads
  // gives the 20 expected.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const auto loaded = loadWeightArrays(urls);
        // A load counts only if it returns a, b and d, and the last element of d is intact.
        if (loaded.weights.size() == 3 && valueAt(loaded.weights.at("d"), 4095) == 4095.0f) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 20);
}

TEST(WeightReadTest, AReadErrorIsThrownAfterTheOthersFinish) {
  ScratchDirectory dir;
  dir.write("model-1.safetensors", handMadeShard());
  std::string broken = handMadeShard();
  broken.resize(broken.size() - 4);  // data shorter than the header says
  dir.write("model-2.safetensors", broken);
  // A shard whose data is 4 bytes short makes the whole call throw, even though the first shard is
  // intact.
  EXPECT_ANY_THROW(loadWeightArrays({dir / "model-1.safetensors", dir / "model-2.safetensors"}));
  EXPECT_ANY_THROW(loadWeightArrays({dir / "missing.safetensors"}));
  // An empty file list is not an error; it yields no weights.
  EXPECT_TRUE(loadWeightArrays({}).weights.empty());
}

}  // namespace
}  // namespace orvane
