// State-space caches, cache lists with their saved form, restore by class
// name, and the prompt-cache utilities (trim, all-or-nothing rewind).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"
#include "Libraries/OrvaneCommon/KVCache/ChunkedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheTree.h"
#include "Libraries/OrvaneCommon/KVCache/PromptCache.h"
#include "Libraries/OrvaneCommon/KVCache/PromptCacheRestore.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"
#include "Platform/Array/ops.h"

namespace orvane {
namespace {

using Strings = std::vector<std::string>;

// Converts to int32 and makes the array contiguous so the raw data pointer walks elements in
// row-major order; float values such as 1.0f come back as whole numbers for exact comparison.
std::vector<int> ints(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(a, mx::int32));
  return std::vector<int>(c.data<int>(), c.data<int>() + c.size());
}

// Every element equals value and is stored as float32; the shape vector is copied into an
// mx::Shape.
mx::array filledArray(std::vector<int> shape, float value) {
  return mx::full(mx::Shape(shape.begin(), shape.end()), value, mx::float32);
}

// Keys are all 1 and values all 2, with shape [1, 2, tokens, headDim], so the offset afterwards
// equals tokens (offset 3 after plainWithTokens(3, 8)); zero or negative tokens leave the cache
// without any update.
std::shared_ptr<KVCacheSimple> plainWithTokens(int tokens, int headDim = 64) {
  auto cache = std::make_shared<KVCacheSimple>();
  if (tokens > 0) cache->update(filledArray({1, 2, tokens, headDim}, 1.0f), filledArray({1, 2, tokens, headDim}, 2.0f));
  return cache;
}

// Returns the KVCacheError message, or "(restored)" when restore returns normally; the restored
// cache is thrown away, and exceptions of other types are not caught here.
std::string restoreError(const std::string& className, std::vector<mx::array> state, Strings meta) {
  try {
    restoreCacheFromMetaState(className, std::move(state), std::move(meta));
  } catch (const KVCacheError& e) {
    return e.what();
  }
  return "(restored)";
}

// The saved meta form read off these expectations is: slot count, the comma-joined indices of
// present slots, left padding, then lengths when they are set; state() carries only the present
// slots, in order.
TEST(KVCacheStateSpace, ArraysCacheMetaStateRoundTrip) {
  ArraysCache fresh(3);
  EXPECT_TRUE(fresh.state().empty());
  // Three slots with none filled, so the index entry is empty and no padding entry is written.
  EXPECT_EQ(fresh.metaState(), (Strings{"3", ""}));

  ArraysCache padded(3, std::vector<int>{2, 0});
  padded[0] = filledArray({2, 4}, 1.0f);
  padded[2] = filledArray({2, 5}, 3.0f);
  // Slots 0 and 2 are filled and slot 1 is empty, giving indices "0,2"; padding {2, 0} follows as
  // "2,0".
  EXPECT_EQ(padded.metaState(), (Strings{"3", "0,2", "2,0"}));
  EXPECT_EQ(padded.presentSlotIndices(), (std::vector<int>{0, 2}));

  // Only two arrays travel in state; the "0,2" entry puts them back in slots 0 and 2 and leaves
  // slot 1 empty, padding returns, and lengths stay unset.
  auto restored = std::dynamic_pointer_cast<ArraysCache>(
      restoreCacheFromMetaState("ArraysCache", padded.state(), padded.metaState()));
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->slotCount(), 3);
  EXPECT_FALSE((*restored)[1]);
  EXPECT_EQ((*restored)[2]->dim(1), 5);
  EXPECT_EQ(ints(*restored->leftPadding()), (std::vector<int>{2, 0}));
  EXPECT_FALSE(restored->lengths());

  ArraysCache withLengths(2);
  withLengths[0] = filledArray({2, 1}, 0.0f);
  withLengths[1] = filledArray({2, 1}, 0.0f);
  withLengths.prepare(std::vector<int>{5, 7});
  // Lengths set by prepare go into a fourth entry, and an empty third entry stands for no padding.
  EXPECT_EQ(withLengths.metaState(), (Strings{"2", "0,1", "", "5,7"}));
  // Starts with zero slots: the slot count comes from the meta, not from the receiving cache.
  ArraysCache back(0);
  back.restoreFromMetaState(withLengths.state(), withLengths.metaState());
  EXPECT_FALSE(back.leftPadding());
  EXPECT_EQ(ints(*back.lengths()), (std::vector<int>{5, 7}));
}

// Each case restores the same two arrays under damaged meta and records which slots end up filled.
TEST(KVCacheStateSpace, ArraysCacheRestoreFallbacks) {
  const std::vector<mx::array> two = {filledArray({1, 2}, 1.0f), filledArray({1, 3}, 2.0f)};
  struct Case {
    const char* name;
    Strings meta;
    std::vector<bool> present;
  };
  // Bad, negative or absurd counts fall back to one slot per array; count 4 with indices 0,1,3 has
  // only two arrays to place, so slots 0 and 1 fill and 3 stays empty; in "-1,x,,2" only index 2
  // is usable, so slot 2 alone is filled.
  const std::vector<Case> cases = {
      {"empty meta: every array a slot", {}, {true, true}},
      {"count not an integer", {"x", "0,1"}, {true, true}},
      {"negative count", {"-1", "0"}, {true, true}},
      {"absurd count: no huge allocation", {"999999999999", "0"}, {true, true}},
      {"more indices than arrays", {"4", "0,1,3"}, {true, true, false, false}},
      {"out-of-range and junk indices skipped", {"3", "-1,x,,2"}, {false, false, true}},
  };
  for (const Case& c : cases) {
    ArraysCache cache(0);
    cache.restoreFromMetaState(two, c.meta);
    std::vector<bool> present;
    // Records filled or empty for each slot in slot order.
    for (const auto& slot : cache.cache()) present.push_back(slot.has_value());
    EXPECT_EQ(present, c.present) << c.name;
  }
}

TEST(KVCacheStateSpace, MasksExtendAndBatch) {
  ArraysCache both(1, std::vector<int>{1, 0});
  // With padding {1, 0} and lengths {1, 1}, the mask over 3 positions hides only row 0's first
  // position, so the lengths play no part.
  both.prepare(std::vector<int>{1, 1});
  EXPECT_EQ(ints(*both.makeMask(3)), (std::vector<int>{0, 1, 1, 1, 1, 1}));  // left padding wins
  ArraysCache lengths(1);
  lengths.prepare(std::vector<int>{1, 3});
  // Lengths {1, 3} keep the positions below each length: row 0 sees position 0 only, and row 1
  // sees all three.
  EXPECT_EQ(ints(*lengths.makeMask(3)), (std::vector<int>{1, 0, 0, 1, 1, 1}));
  // With neither padding nor lengths there is no mask; an empty cache still reports batch size 1.
  EXPECT_FALSE(ArraysCache(1).makeMask(3));
  EXPECT_EQ(ArraysCache(0).batchSize(), 1);

  ArraysCache mine(1);
  mine.prepare(std::vector<int>{4});
  ArraysCache theirs(1);
  theirs[0] = mx::astype(mx::reshape(mx::arange(6), {2, 3}), mx::float32);
  // mine holds batch 1 with lengths {4} and no slot array, while theirs holds a [2, 3] array;
  // extending stacks the rows to [3, 3], fills mine's row with zeros, and gives theirs' rows
  // length 0.
  mine.extend(theirs);
  ASSERT_TRUE(mine[0]);
  EXPECT_EQ(mine[0]->shape(), (mx::Shape{3, 3}));
  EXPECT_EQ(ints(*mine[0]), (std::vector<int>{0, 0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ints(*mine.lengths()), (std::vector<int>{4, 0, 0}));

  // Keeps row 2 and then row 0 in that order, so the values are 3,4,5 followed by the zero row and
  // the lengths become {0, 4}.
  mine.filter(mx::array({2, 0}));
  EXPECT_EQ(ints(*mine[0]), (std::vector<int>{3, 4, 5, 0, 0, 0}));
  // Advancing by 1 lowers each length by 1, so {0, 4} becomes {-1, 3}.
  mine.advance(1);
  EXPECT_EQ(ints(*mine.lengths()), (std::vector<int>{-1, 3}));
  // finalize drops the lengths.
  mine.finalize();
  EXPECT_FALSE(mine.lengths());
}

// The MambaCache is built here with {3}; after it restores the checkpoint saved with 2, its left
// padding reads {1}.
TEST(KVCacheStateSpace, MambaCheckpoint) {
  MambaCache cache(std::vector<int>{3});
  cache[0] = filledArray({1, 2}, 1.0f);
  cache[1] = filledArray({1, 2}, 2.0f);
  // Saving a checkpoint keeps the given arrays aside; the live slots hold their values until a
  // restore.
  cache.saveSpeculativeCheckpoint(filledArray({1, 2}, 5.0f), filledArray({1, 2}, 6.0f), 2);
  EXPECT_EQ(ints(*cache[0]), (std::vector<int>{1, 1}));  // live slots untouched
  EXPECT_TRUE(cache.hasSpeculativeCheckpoint());

  // A copy carries no checkpoint, so restoring on the copy fails.
  auto copied = std::dynamic_pointer_cast<MambaCache>(cache.copy());
  ASSERT_TRUE(copied);
  EXPECT_FALSE(copied->hasSpeculativeCheckpoint());
  EXPECT_FALSE(copied->restoreSpeculativeCheckpoint());

  // Restoring swaps the checkpoint arrays into the slots (the 5s into slot 0) and consumes the
  // checkpoint, so a second restore returns false.
  EXPECT_TRUE(cache.restoreSpeculativeCheckpoint());
  EXPECT_EQ(ints(*cache[0]), (std::vector<int>{5, 5}));
  EXPECT_EQ(ints(*cache.leftPadding()), (std::vector<int>{1}));
  EXPECT_FALSE(cache.restoreSpeculativeCheckpoint());
}

TEST(KVCacheStateSpace, CacheListSavedForm) {
  auto plain = plainWithTokens(3, 8);
  auto mamba = std::make_shared<MambaCache>();
  (*mamba)[0] = filledArray({1, 4}, 1.0f);
  (*mamba)[1] = filledArray({1, 4}, 2.0f);
  CacheList list({plain, mamba});
  // Meta is the child count, then for each child its class name, state array count, meta entry
  // count and its own meta entries: KVCache has 2 arrays and one empty entry, and MambaCache has 2
  // arrays and the entries "2" and "0,1". State concatenates the children's arrays, 2 + 2 = 4.
  EXPECT_EQ(list.metaState(), (Strings{"2", "KVCache", "2", "1", "", "MambaCache", "2", "2", "2", "0,1"}));
  EXPECT_EQ(list.state().size(), 4u);

  // Rebuilding follows the class names and counts, so child 0 is a KVCacheSimple with offset 3
  // from its three tokens.
  auto rebuilt = CacheList::fromState(list.state(), list.metaState());
  ASSERT_EQ(rebuilt->count(), 2);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>((*rebuilt)[0]));
  EXPECT_EQ((*rebuilt)[0]->offset(), 3);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>((*rebuilt)[1]));

  // A nested list round-trips through the class-name table too.
  CacheList outer({std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{plainWithTokens(2, 8)}),
                   std::make_shared<ArraysCache>(1)});
  // CacheList is itself in the class-name table, so a list inside a list restores and saves again
  // to identical meta.
  auto again = restoreCacheFromMetaState("CacheList", outer.state(), outer.metaState());
  EXPECT_EQ(cacheClassName(*again), "CacheList");
  EXPECT_EQ(std::dynamic_pointer_cast<CacheList>(again)->metaState(), outer.metaState());
}

// Each case feeds malformed state or meta to fromState and compares the KVCacheError message,
// where "(restored)" means nothing was thrown.
TEST(KVCacheStateSpace, CacheListFromStateErrors) {
  const std::vector<mx::array> none;
  const std::vector<mx::array> two = {filledArray({1, 1, 1, 1}, 0.0f), filledArray({1, 1, 1, 1}, 0.0f)};
  struct Case {
    const char* name;
    std::vector<mx::array> state;
    Strings meta;
    std::string error;
  };
  // A missing, non-numeric or negative child count all share one message, and a child header
  // without its meta count is truncated. In the second-child case child 0 claims 3 arrays of only
  // 2, so child 1 would start past the end, while a lone child claiming 3 of 2 is expected to
  // restore. A count of 10^12 with short meta reports truncation instead.
  const std::vector<Case> cases = {
      {"empty meta", none, {}, "CacheList metaState missing child count"},
      {"count not a number", none, {"two"}, "CacheList metaState missing child count"},
      {"negative count", none, {"-1"}, "CacheList metaState missing child count"},
      {"truncated", none, {"1", "KVCache", "0"}, "CacheList metaState truncated"},
      {"state count a word", none, {"1", "KVCache", "two", "1", ""}, "CacheList: invalid stateCount for child"},
      {"negative state count", none, {"1", "KVCache", "-2", "1", ""}, "CacheList: invalid stateCount for child"},
      {"meta count a word", none, {"1", "KVCache", "0", "x", ""}, "CacheList: invalid metaStateCount for child"},
      {"second child starts past the arrays",
       two,
       {"2", "KVCache", "3", "1", "", "KVCache", "0", "1", ""},
       "CacheList: invalid stateCount for child"},
      {"child's own check on a cut state", two, {"1", "KVCache", "3", "1", ""}, "(restored)"},
      {"unknown child class", none, {"1", "Bogus", "0", "0"}, "Unknown cache class: Bogus"},
      {"huge count with short meta", none, {"1000000000000", "KVCache", "0", "1", ""}, "CacheList metaState truncated"},
  };
  for (const Case& c : cases) {
    // Defaults to "(restored)" so that a case which does not throw is compared against that text.
    std::string got = "(restored)";
    try {
      CacheList::fromState(c.state, c.meta);
    } catch (const KVCacheError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
  // A count of zero with no arrays gives an empty list.
  EXPECT_EQ(CacheList::fromState({}, {"0"})->count(), 0);
}

TEST(KVCacheStateSpace, CacheListBehaviour) {
  CacheList empties({std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()});
  empties.setState({filledArray({1, 1, 1, 1}, 0.0f), filledArray({1, 1, 1, 1}, 0.0f)});
  EXPECT_TRUE(empties.state().empty());  // children with empty state take nothing

  // An empty list is trimmable, and a single MambaCache child makes a list untrimmable.
  EXPECT_TRUE(CacheList().isTrimmable());
  EXPECT_FALSE(CacheList({std::make_shared<MambaCache>()}).isTrimmable());

  auto a = plainWithTokens(10, 8);
  auto b = plainWithTokens(2, 8);
  // Trimming 3 moves a from 10 to 7 and b from 2 to 0, since b holds fewer than 3; the return
  // value follows b.
  CacheList two({a, b});
  EXPECT_EQ(two.trim(3), 2);  // the last child's count
  EXPECT_EQ(a->offset(), 7);
  EXPECT_EQ(b->offset(), 0);

  auto inner = std::make_shared<CacheList>(
      std::vector<std::shared_ptr<KVCache>>{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()});
  CacheList nested({std::make_shared<KVCacheSimple>(), inner});
  std::vector<KVCachePath> paths;
  // Leaves are visited depth first, and each path is the prefix {4} plus the child index, with one
  // more index per nested list, so the inner children get {4, 1, 0} and {4, 1, 1}; returning
  // leaf.cache leaves every leaf in place.
  nested.rewriteLeaves({4}, [&](const KVCacheLeaf& leaf) {
    paths.push_back(leaf.path);
    return leaf.cache;
  });
  EXPECT_EQ(paths, (std::vector<KVCachePath>{{4, 0}, {4, 1, 0}, {4, 1, 1}}));

  // The copy holds new child objects, including a new inner list, instead of sharing the
  // originals.
  auto copy = std::dynamic_pointer_cast<CacheList>(nested.copy());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->caches()[0], nested.caches()[0]);
  EXPECT_NE(copy->caches()[1], nested.caches()[1]);
}

TEST(KVCacheStateSpace, RestoreByClassName) {
  const mx::array k4 = filledArray({1, 1, 2, 4}, 1.0f);
  // The plain cache is saved under the name "KVCache", while restore also accepts "KVCacheSimple".
  EXPECT_EQ(cacheClassName(KVCacheSimple()), "KVCache");
  EXPECT_EQ(cacheClassName(ChunkedKVCache()), "ChunkedKVCache");
  EXPECT_EQ(cacheClassName(MambaCache()), "MambaCache");
  EXPECT_EQ(cacheClassName(RotatingKVCache(8)), "RotatingKVCache");

  struct Case {
    const char* name;
    std::string cls;
    std::vector<mx::array> state;
    Strings meta;
    std::string error;
  };
  // k4 holds two positions along axis 2. Rotating meta has five entries plus an optional capacity
  // origin and wrapped flag, and with two positions held a last entry of 5 is rejected while 2 is
  // accepted. Quantized meta needs four entries and variance-normalized meta needs 7 or 10, and
  // chunked meta accepts "None" where an integer would go.
  const std::vector<Case> cases = {
      {"empty plain", "KVCache", {}, {""}, "(restored)"},
      {"plain alias", "KVCacheSimple", {k4, k4}, {""}, "(restored)"},
      {"placeholder", "KVCache", {}, {"x"}, "Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder."},
      {"three arrays", "KVCache", {k4, k4, k4}, {""}, "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
      {"not 4-D", "KVCache", {k4, filledArray({2, 4}, 0.0f)}, {""}, "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
      {"keys and values disagree", "KVCache", {k4, filledArray({1, 1, 3, 4}, 0.0f)}, {""},
       "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
      {"rotating index past the held positions", "RotatingKVCache", {k4, k4}, {"0", "8", "256", "2", "5"},
       "Corrupt prompt cache: invalid RotatingKVCache metadata."},
      {"rotating", "RotatingKVCache", {k4, k4}, {"0", "8", "256", "2", "2"}, "(restored)"},
      {"rotating origin", "RotatingKVCache", {}, {"0", "8", "256", "0", "0", "native"},
       "Corrupt prompt cache: invalid RotatingKVCache capacity origin 'native'."},
      {"rotating wrapped", "RotatingKVCache", {}, {"0", "8", "256", "0", "0", "requested", "yes"},
       "Corrupt prompt cache: invalid RotatingKVCache wrapped flag 'yes'."},
      {"rotating integers", "RotatingKVCache", {}, {"0", "eight", "256", "0", "0"},
       "Corrupt prompt cache: RotatingKVCache metadata must contain integers."},
      {"rotating negative size", "RotatingKVCache", {}, {"0", "-8", "256", "0", "0"},
       "Corrupt prompt cache: invalid RotatingKVCache metadata."},
      {"quantized 5 entries", "QuantizedKVCache", {}, {"256", "0", "64", "8", "1"},
       "Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape."},
      {"quantized 3 arrays", "QuantizedKVCache", {k4, k4, k4}, {"256", "0", "64", "8"},
       "Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape."},
      {"chunked None", "ChunkedKVCache", {}, {"None", "0"}, "(restored)"},
      {"chunked word", "ChunkedKVCache", {}, {"many", "0"},
       "Corrupt prompt cache: ChunkedKVCache metadata must contain integers."},
      {"varn 8 entries", "VarianceNormalizedKVCache", {}, {"1", "2", "3", "4", "5", "6", "7", "8"},
       "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values."},
      {"varn tile 48", "VarianceNormalizedKVCache", {}, {"48", "0", "4", "2", "8", "0", "0"},
       "Corrupt prompt cache: invalid VarianceNormalizedKVCache metadata."},
      {"varn state", "VarianceNormalizedKVCache", {k4}, {"64", "5", "4", "2", "8", "0", "5"},
       "Corrupt prompt cache: invalid VarianceNormalizedKVCache state."},
      {"turbo 4 entries", "TurboQuantKVCache", {}, {"0", "4", "4", "4"}, "Invalid TurboQuantKVCache metaState"},
      {"unknown", "FancyCache", {}, {}, "Unknown cache class: FancyCache"},
  };
  // Each case compares restoreError's result with the expected text.
  for (const Case& c : cases) EXPECT_EQ(restoreError(c.cls, c.state, c.meta), c.error) << c.name;

  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(
      restoreCacheFromMetaState("RotatingKVCache", {k4, k4}, {"0", "8", "256", "2", "2"}));
  ASSERT_TRUE(rotating);
  // Restored from the accepted meta, the cache reports offset 2 and a max size of 8, matching the
  // second entry.
  EXPECT_EQ(rotating->offset(), 2);
  EXPECT_EQ(rotating->maxCacheSize(), 8);

  // A prefill longer than the ring round-trips through its saved form.
  RotatingKVCache ring(4, 1);
  ring.update(filledArray({1, 1, 10, 4}, 1.0f), filledArray({1, 1, 10, 4}, 2.0f));
  auto ringBack = restoreCacheFromMetaState("RotatingKVCache", ring.state(), ring.metaState());
  // Equal meta after the restore shows that every saved entry of the overfilled ring survives the
  // round trip.
  EXPECT_EQ(ringBack->metaState(), ring.metaState());

  // Lists nested without end are refused, not recursed into.
  Strings deep = {"0"};
  // Each pass wraps the current meta as the only child of a new list (count 1, class CacheList, no
  // arrays, then the child's meta size), so after 100 passes the innermost "0" sits 101 lists
  // deep.
  for (int i = 0; i < 100; ++i) {
    Strings outer = {"1", "CacheList", "0", std::to_string(deep.size())};
    outer.insert(outer.end(), deep.begin(), deep.end());
    deep = std::move(outer);
  }
  EXPECT_EQ(restoreError("CacheList", {}, deep), "CacheList metaState nests lists too deeply");

  // A leading + or - is accepted; empty text, a bare or doubled sign, a fraction, a leading space,
  // hex, and a 20-digit value too large to hold each give an empty result.
  EXPECT_EQ(parseCacheInteger("+12"), 12);
  EXPECT_EQ(parseCacheInteger("-3"), -3);
  for (const char* bad : {"", "+", "+-3", "1.5", " 1", "0x10", "99999999999999999999"})
    EXPECT_FALSE(parseCacheInteger(bad)) << bad;
}

TEST(KVCacheStateSpace, PromptCacheTrimAndRewind) {
  {  // one untrimmable layer: nothing trimmed anywhere
    auto plain = plainWithTokens(5, 8);
    // One untrimmable MambaCache layer makes the whole trim return 0 and leaves plain at offset 5;
    // an empty list trims 0, and a lone plain cache trims 2.
    EXPECT_EQ(trimPromptCache({plain, std::make_shared<MambaCache>()}, 2), 0);
    EXPECT_EQ(plain->offset(), 5);
    EXPECT_EQ(trimPromptCache({}, 2), 0);
    EXPECT_EQ(trimPromptCache({plain}, 2), 2);
  }
  auto plain = plainWithTokens(4, 8);
  auto mamba = std::make_shared<MambaCache>();
  (*mamba)[0] = filledArray({1, 2}, 1.0f);
  (*mamba)[1] = filledArray({1, 2}, 1.0f);
  const KVCacheList mixed = {plain, mamba};

  // No checkpoint has been saved yet, so rewinding by 2 fails with 0.
  EXPECT_EQ(rewindSpeculativePromptCache(mixed, 2), 0);
  // An empty list rewinds the full amount asked for, while a single empty plain cache has no token
  // to give up and returns 0.
  EXPECT_EQ(rewindSpeculativePromptCache({}, 1), 1);
  EXPECT_EQ(rewindSpeculativePromptCache({std::make_shared<KVCacheSimple>()}, 1), 0);
  // No checkpoint: nothing moves, not even the trimmable layer.
  EXPECT_EQ(rewindSpeculativePromptCache(mixed, 1), 0);
  EXPECT_EQ(plain->offset(), 4);

  mamba->saveSpeculativeCheckpoint(filledArray({1, 2}, 7.0f), filledArray({1, 2}, 8.0f), 1);
  // With a checkpoint in place, rewinding 1 trims plain from 4 to 3, restores the checkpoint
  // arrays (8s in slot 1) and consumes the checkpoint.
  EXPECT_EQ(rewindSpeculativePromptCache(mixed, 1), 1);
  EXPECT_EQ(plain->offset(), 3);
  EXPECT_EQ(ints(*(*mamba)[1]), (std::vector<int>{8, 8}));
  EXPECT_FALSE(mamba->hasSpeculativeCheckpoint());

  mamba->saveSpeculativeCheckpoint(filledArray({1, 2}, 7.0f), filledArray({1, 2}, 8.0f), 1);
  // Discarding drops the new checkpoint, so the next rewind fails and plain stays at 3.
  discardSpeculativePromptCacheCheckpoints(mixed);
  EXPECT_EQ(rewindSpeculativePromptCache(mixed, 1), 0);
  EXPECT_EQ(plain->offset(), 3);
}

TEST(KVCacheStateSpace, PromptCacheForLayerCount) {
  // With no size bound each of the three layers is a plain KVCache, and zero layers give an empty
  // list.
  const KVCacheList plain = makePromptCacheWithLayerCount(3, std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  for (const auto& c : plain) EXPECT_EQ(cacheClassName(*c), "KVCache");
  EXPECT_TRUE(makePromptCacheWithLayerCount(0, std::nullopt).empty());
  // A bound of 1024 gives rotating layers of that size with keep 4 and a requested capacity
  // origin.
  const KVCacheList bounded = makePromptCacheWithLayerCount(2, 1024);
  for (const auto& c : bounded) {
    auto r = std::dynamic_pointer_cast<RotatingKVCache>(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->maxCacheSize(), 1024);
    EXPECT_EQ(r->keep(), 4);
    EXPECT_EQ(r->capacityOrigin(), CapacityOrigin::requested);
  }
}

}  // namespace
}  // namespace orvane
