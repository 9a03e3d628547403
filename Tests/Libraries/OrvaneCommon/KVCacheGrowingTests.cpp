// The base cache rules, the growing cache and the chunked cache.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/ChunkedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Tests/Libraries/OrvaneCommon/KVCacheTestSupport.h"

namespace orvane {
namespace {

using testing::tokenIds;
using testing::tokens;

// Returns the half-open run first ..< end, to compare against the ids read back from a cache.
std::vector<int> range(int first, int end) {
  std::vector<int> out;
  for (int i = first; i < end; ++i) out.push_back(i);
  return out;
}

// Appends tokens first ..< first + count one at a time, dropping the views.
void decode(KVCache& cache, int first, int count) {
  for (int t = first; t < first + count; ++t) cache.update(tokens(t, 1), tokens(t, 1));
}

// With 3 new positions after an offset of 2, the mask has 3 rows and 5 columns, and row i allows
// columns j ≤ i + 2. A window of 2 further limits each row to its last 2 allowed columns: row 0
// keeps columns 1 and 2.
TEST(KVCacheBase, CausalMaskRows) {
  struct Case {
    const char* name;
    std::optional<int> window;
    std::vector<bool> rows;
  };
  const std::vector<Case> cases = {
      {"no window", std::nullopt, {1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1}},
      {"window 2", 2, {0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array mask = createCausalMask(3, 2, c.window);
    EXPECT_EQ(mask.dtype(), mx::bool_);
    EXPECT_EQ(mask.shape(), mx::Shape({3, 5}));
    EXPECT_EQ(testing::bools(mask), c.rows);
  }
  // Per-row lengths {5, 3} add leading dimensions [2, 1]. The second row also masks columns at 3
  // and beyond.
  const mx::array batched = createCausalMask(3, 2, std::nullopt, mx::array({5, 3}));
  ASSERT_EQ(batched.shape(), mx::Shape({2, 1, 3, 5}));
  const auto values = testing::bools(batched);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(values[i * 5 + j], j <= i + 2) << "row 0, " << i << ", " << j;
      EXPECT_EQ(values[15 + i * 5 + j], j <= i + 2 && j < 3) << "row 1, " << i << ", " << j;
    }
  // An offset of 2147483647 plus 2 new positions overflows int, and the function rejects it with
  // invalid_argument instead of wrapping.
  EXPECT_THROW(createCausalMask(2, 2147483647), std::invalid_argument);
}

// At offset 7, a single new position with no window needs no mask. Five positions use the symbolic
// causal mask when the window is absent or equals 5. A window of 4 forces an explicit 5 × 12
// array, 7 + 5 columns, and asking for an array also yields one.
TEST(KVCacheBase, DefaultMaskRule) {
  BaseKVCache cache;
  cache.setOffset(7);
  EXPECT_TRUE(cache.makeMask(1, std::nullopt, true).isNone());
  EXPECT_TRUE(cache.makeMask(5, std::nullopt, false).isCausal());
  EXPECT_TRUE(cache.makeMask(5, 5, false).isCausal());
  const auto windowed = cache.makeMask(5, 4, false);
  ASSERT_TRUE(std::holds_alternative<mx::array>(windowed.value));
  EXPECT_EQ(std::get<mx::array>(windowed.value).shape(), mx::Shape({5, 12}));
  EXPECT_TRUE(std::holds_alternative<mx::array>(cache.makeMask(5, std::nullopt, true).value));
}

// Counts the hooks a pass calls.
class HookCache : public BaseKVCache {
 public:
  // The flag sets what isTrimmable reports, so the prompt-trim checks can be driven either way.
  explicit HookCache(bool trimmable = false) : trimmable_(trimmable) {}
  void prepare(const std::optional<std::vector<int>>&) override { ++prepared; }
  void finalize() override { ++finalized; }
  bool isTrimmable() const override { return trimmable_; }
  int prepared = 0;
  int finalized = 0;

 private:
  bool trimmable_;
};

TEST(KVCacheBase, PreparedCacheAndTrimmability) {
  auto a = std::make_shared<HookCache>(), b = std::make_shared<HookCache>();
  const KVCacheList list{a, b};
  // Without a position list, withPreparedCache calls neither hook on any layer.
  EXPECT_EQ(withPreparedCache(list, std::nullopt, [](const KVCacheList& l) { return int(l.size()); }), 2);
  EXPECT_EQ(a->prepared + a->finalized, 0);
  // With a list, each layer is prepared and finalized once even when the body throws, and the
  // body's exception is rethrown.
  EXPECT_THROW(withPreparedCache(list, std::vector<int>{3, 4},
                                 [](const KVCacheList&) -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  for (const auto& layer : {a, b}) {
    EXPECT_EQ(layer->prepared, 1);
    EXPECT_EQ(layer->finalized, 1);
  }

  // An empty list counts as trimmable, but a single base cache does not. KVCacheSimple counts as
  // trimmable.
  EXPECT_TRUE(canTrimPromptCache({}));
  EXPECT_FALSE(canTrimPromptCache({std::make_shared<BaseKVCache>()}));
  EXPECT_TRUE(canTrimPromptCache({std::make_shared<KVCacheSimple>(), std::make_shared<HookCache>(true)}));
  // isTrimmableAfter follows isTrimmable for both caches at 3 positions.
  EXPECT_TRUE(HookCache(true).isTrimmableAfter(3));
  EXPECT_FALSE(BaseKVCache().isTrimmableAfter(3));
  EXPECT_EQ(BaseKVCache().metaState(), std::vector<std::string>{""});
}

// Rows at positions 3 and 7.
class RowPositionedCache : public BatchPositionedKVCache {
 public:
  // Reports per-row offsets so that ropeOffset takes its batch path; the remaining overrides do
  // nothing.
  mx::array batchOffsets() const override { return offsets; }
  int offset() const override { return 0; }
  std::optional<int> maxSize() const override { return std::nullopt; }
  std::pair<mx::array, mx::array> update(const mx::array& k, const mx::array& v) override { return {k, v}; }
  std::vector<mx::array> state() const override { return {}; }
  void setState(std::vector<mx::array>) override {}
  std::vector<std::string> metaState() const override { return {}; }
  void setMetaState(std::vector<std::string>) override {}
  bool isTrimmable() const override { return false; }
  int trim(int) override { return 0; }
  ScaledDotProductAttentionMaskMode makeMask(int, std::optional<int>, bool) const override { return {}; }
  std::shared_ptr<KVCache> copy() const override { return nullptr; }
  std::vector<mx::array> innerState() const override { return {}; }
  mx::array offsets = mx::array({3, 7});
};

// A plain cache gives a scalar rotary offset equal to its position count of 5. A row-positioned
// cache gives an array holding the row offsets in a separate buffer, not its own array.
TEST(KVCacheBase, RotaryOffsets) {
  KVCacheSimple plain;
  plain.update(tokens(0, 5), tokens(0, 5));
  ASSERT_TRUE(plain.ropeOffset().isScalar());
  EXPECT_EQ(plain.ropeOffset().scalarValue(), 5);
  RowPositionedCache rows;
  const RoPEOffset offset = rows.ropeOffset();
  ASSERT_FALSE(offset.isScalar());
  EXPECT_NE(offset.batchValue().buffer_ptr(), rows.offsets.buffer_ptr());
  EXPECT_EQ(testing::floats(offset.batchValue()), (std::vector<float>{3, 7}));
}

// Capacity grows by whole 256-position steps beyond what is filled. A single update of 300 from
// empty gets 512. Updates of 200 then 100 get 200 + 256 = 456, and 256 then 1 gets 512. The state
// holds only the filled positions.
TEST(KVCacheSimple, GrowsByWholeSteps) {
  struct Case {
    std::vector<int> updates;
    int capacity;
  };
  const std::vector<Case> cases = {{{10}, 256}, {{300}, 512}, {{200, 100}, 456}, {{256, 1}, 512}};
  for (const Case& c : cases) {
    KVCacheSimple cache;
    int next = 0;
    for (int n : c.updates) {
      // Values here are 8 wide and are checked on their own, since keys and values may differ in
      // width.
      auto [k, v] = cache.update(tokens(next, n), tokens(next, n, 1, 2, 8));
      next += n;
      EXPECT_EQ(k.dim(2), next);
      EXPECT_EQ(v.dim(3), 8);
    }
    SCOPED_TRACE("updates ending at " + std::to_string(next));
    EXPECT_EQ(cache.offset(), next);
    EXPECT_EQ(cache.keys()->dim(2), c.capacity);
    EXPECT_EQ(cache.values()->dim(2), c.capacity);
    EXPECT_EQ(tokenIds(cache.state()[0]), range(0, next));
  }
}

// The first 256 single-token writes share one buffer. Token 256 forces growth to 512 in a new
// buffer, and the next 255 writes stay in that buffer with the float16 type kept.
TEST(KVCacheSimple, DecodeWritesInPlaceBetweenGrowthSteps) {
  KVCacheSimple cache;
  cache.update(tokens(0, 1, 1, 2, 4, mx::float16), tokens(0, 1, 1, 2, 4, mx::float16));
  const void* keyBuffer = cache.keys()->buffer_ptr();
  const void* valueBuffer = cache.values()->buffer_ptr();
  for (int t = 1; t < 256; ++t) {
    auto [k, v] = cache.update(tokens(t, 1, 1, 2, 4, mx::float16), tokens(t, 1, 1, 2, 4, mx::float16));
    // The results are views of the buffers, and the buffers stay put.
    ASSERT_EQ(k.buffer_ptr(), keyBuffer) << "token " << t;
    ASSERT_EQ(v.buffer_ptr(), valueBuffer) << "token " << t;
  }
  EXPECT_EQ(cache.keys()->dim(2), 256);
  cache.update(tokens(256, 1, 1, 2, 4, mx::float16), tokens(256, 1, 1, 2, 4, mx::float16));
  EXPECT_EQ(cache.keys()->dim(2), 512);
  const void* grown = cache.keys()->buffer_ptr();
  EXPECT_NE(grown, keyBuffer);
  decode(cache, 257, 255);
  EXPECT_EQ(cache.keys()->buffer_ptr(), grown);
  EXPECT_EQ(cache.keys()->dtype(), mx::float16);
  EXPECT_EQ(tokenIds(cache.state()[1]), range(0, 512));
}

// After trimming from 3 positions to 1, token 10 lands at position 1. A second trim makes token 20
// target that same position while the returned view is still held.
TEST(KVCacheSimple, HeldViewsAreNotOverwritten) {
  KVCacheSimple cache;
  cache.update(tokens(0, 3), tokens(0, 3));
  cache.trim(2);
  auto [held, heldValues] = cache.update(tokens(10, 1), tokens(10, 1));
  cache.trim(1);
  cache.update(tokens(20, 1), tokens(20, 1));
  // A view still held keeps what it showed: the write went to a new buffer.
  EXPECT_EQ(tokenIds(held), (std::vector<int>{0, 10}));
  EXPECT_EQ(tokenIds(cache.state()[0]), (std::vector<int>{0, 20}));
}

// trim returns the number of positions actually removed: 3 when asked for 5 with 3 filled, and 0
// for zero or negative counts.
TEST(KVCacheSimple, TrimStateAndCopy) {
  KVCacheSimple cache;
  cache.update(tokens(0, 3), tokens(0, 3));
  EXPECT_EQ(cache.trim(5), 3);
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(cache.trim(0), 0);
  EXPECT_EQ(cache.trim(-4), 0);
  EXPECT_EQ(cache.offset(), 0);

  decode(cache, 0, 10);
  const auto saved = cache.state();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].dim(2), 10);
  // Restored state is exactly 10 long, so the next write appends a full step, giving 266.
  KVCacheSimple restored;
  restored.setState(saved);
  EXPECT_EQ(restored.offset(), 10);
  EXPECT_EQ(restored.metaState(), std::vector<std::string>{""});
  restored.update(tokens(10, 1), tokens(10, 1));
  EXPECT_EQ(restored.keys()->dim(2), 256 + 10);

  // The copy has its own buffer. Its write of 100 and the original's trim and rewrite of 200 leave
  // each other's contents alone.
  auto copied = cache.copy();
  EXPECT_NE(copied->state()[0].buffer_ptr(), cache.keys()->buffer_ptr());
  copied->update(tokens(100, 1), tokens(100, 1));
  cache.trim(1);
  cache.update(tokens(200, 1), tokens(200, 1));
  EXPECT_EQ(tokenIds(cache.state()[0]).back(), 200);
  EXPECT_EQ(cache.offset(), 10);
  auto copiedKeys = tokenIds(copied->state()[0]);
  EXPECT_EQ(copiedKeys.size(), 11u);
  EXPECT_EQ(copiedKeys[9], 9);
  EXPECT_EQ(copiedKeys[10], 100);
  EXPECT_TRUE(KVCacheSimple().copy()->state().empty());

  // Each bad shape is refused: the wrong rank, key and value lengths that differ, another head
  // count, and a value width other than the cached one. The cache keeps its 10 positions and last
  // id 200.
  EXPECT_THROW(cache.update(mx::zeros({2, 1, 4}), mx::zeros({2, 1, 4})), std::invalid_argument);
  EXPECT_THROW(cache.update(tokens(0, 2), tokens(0, 3)), std::invalid_argument);
  // Keys of another head count are refused and the cached positions stay.
  EXPECT_THROW(cache.update(tokens(0, 1, 1, 3), tokens(0, 1, 1, 3)), std::invalid_argument);
  EXPECT_THROW(cache.update(tokens(0, 1), tokens(0, 1, 1, 2, 6)), std::invalid_argument);
  EXPECT_EQ(cache.offset(), 10);
  EXPECT_EQ(tokenIds(cache.state()[0]).back(), 200);
  // A full 256-position cache rejects a new head count before growing and keeps all 256 positions.
  KVCacheSimple full;
  full.update(tokens(0, 256), tokens(0, 256));
  EXPECT_THROW(full.update(tokens(256, 1, 1, 4), tokens(256, 1, 1, 4)), std::invalid_argument);
  EXPECT_EQ(tokenIds(full.state()[0]), range(0, 256));
}

TEST(KVCacheSimple, DebugDescription) {
  KVCacheSimple cache;
  // Before the first update, keys and values print as "-". Afterwards the shapes show the
  // allocated 256 positions, not the 2 filled ones, and the text starts with the type name and an
  // address.
  EXPECT_NE(cache.debugDescription().find(", offset: 0, step: 256, keys: -, values: -"), std::string::npos);
  cache.update(tokens(0, 2, 1, 8, 64), tokens(0, 2, 1, 8, 64));
  EXPECT_EQ(cache.debugDescription().rfind("KVCacheSimple 0x", 0), 0u);
  EXPECT_NE(cache.debugDescription().find("offset: 2, step: 256, keys: [1, 8, 256, 64], values: [1, 8, 256, 64]"),
            std::string::npos);
}

TEST(KVCacheSimpleDeathTest, StateOfWrongForm) {
  // The threadsafe style runs each death check in a re-executed process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KVCacheSimple().setState({mx::zeros({1})}), "KVCacheSimple state must have exactly 2 arrays");
  EXPECT_DEATH(BaseKVCache().setMetaState({"1"}), "This cache has no meta_state but a meta_state was set.");
  EXPECT_DEATH(BaseKVCache().update(tokens(0, 1), tokens(0, 1)), "must be implemented by subclass");
}

// Chunk size 256 with 300 positions: maybeTrimFront drops the first 256 buffer positions, but the
// offset stays absolute at 300. Trimming 10 leaves 291, so a request for 100 removes only the 35
// positions above start 256, and the offset stops there.
TEST(KVCacheChunked, TrimFrontKeepsAbsolutePositions) {
  ChunkedKVCache cache(256);
  decode(cache, 0, 300);
  EXPECT_EQ(cache.keys()->dim(2), 512);
  cache.maybeTrimFront();
  EXPECT_EQ(cache.startPosition(), 256);
  EXPECT_EQ(cache.offset(), 300);
  EXPECT_EQ(cache.keys()->dim(2), 256);
  auto [k, v] = cache.update(tokens(300, 1), tokens(300, 1));
  // The next write lands at buffer position 44, after absolute positions 256 ..< 300.
  EXPECT_EQ(tokenIds(k), range(256, 301));
  EXPECT_EQ(cache.offset(), 301);
  EXPECT_EQ(cache.trim(10), 10);
  EXPECT_EQ(cache.trim(100), 35);
  EXPECT_EQ(cache.offset(), 256);

  // Without a chunk size, maybeTrimFront drops nothing.
  ChunkedKVCache unbounded;
  decode(unbounded, 0, 300);
  unbounded.maybeTrimFront();
  EXPECT_EQ(unbounded.startPosition(), 0);
  EXPECT_EQ(unbounded.keys()->dim(2), 512);
}

TEST(KVCacheChunked, ShortChunkCutStopsAtFilledPart) {
  // 20 positions in a 256-position block with chunks of 16: a cut measured
  // from the capacity alone (240) would pass the 20 filled positions.
  ChunkedKVCache cache(16);
  // With chunks of 16, all 20 filled positions are dropped, so the start equals the offset. A
  // later trim of 5 removes only the 2 newer positions.
  decode(cache, 0, 20);
  cache.maybeTrimFront();
  EXPECT_EQ(cache.startPosition(), 20);
  EXPECT_EQ(cache.offset(), 20);
  auto [k, v] = cache.update(tokens(20, 2), tokens(20, 2));
  EXPECT_EQ(tokenIds(k), range(20, 22));
  EXPECT_EQ(cache.offset(), 22);
  EXPECT_EQ(cache.trim(5), 2);
}

TEST(KVCacheChunked, MetaStateAndCopy) {
  // The meta state records the chunk size, or "None" when there is none, followed by the start
  // position.
  EXPECT_EQ(ChunkedKVCache().metaState(), (std::vector<std::string>{"None", "0"}));
  ChunkedKVCache restored;
  // A start of "x" that cannot be read leaves the start at 0, and a chunk size of "abc" leaves no
  // chunk size.
  restored.setMetaState({"512", "x"});
  EXPECT_EQ(restored.chunkSize(), 512);
  EXPECT_EQ(restored.startPosition(), 0);
  restored.setMetaState({"abc", "3"});
  EXPECT_EQ(restored.chunkSize(), std::nullopt);

  ChunkedKVCache cache(256);
  decode(cache, 0, 300);
  cache.maybeTrimFront();
  // The copy keeps the start and offset, and its update does not move the original's offset.
  auto copied = std::dynamic_pointer_cast<ChunkedKVCache>(cache.copy());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->offset(), 300);
  EXPECT_EQ(copied->startPosition(), 256);
  auto [k, v] = copied->update(tokens(300, 1), tokens(300, 1));
  EXPECT_EQ(tokenIds(k), range(256, 301));
  EXPECT_EQ(cache.offset(), 300);

  // This restore sets the meta state before the state. The saved state holds only the positions
  // from the start, 256 ..< 300.
  ChunkedKVCache saved;
  saved.setMetaState(cache.metaState());
  saved.setState(cache.state());
  EXPECT_EQ(saved.offset(), 300);
  EXPECT_EQ(tokenIds(saved.state()[0]), range(256, 300));
}

}  // namespace
}  // namespace orvane
