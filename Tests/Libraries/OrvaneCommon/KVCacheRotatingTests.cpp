// The rotating cache: ring writes with a preserved prefix, multi-token
// updates, trims, its masks and its saved form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/AttentionMask.h"
#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"
#include "Tests/Libraries/OrvaneCommon/KVCacheTestSupport.h"

namespace orvane {
namespace {

using testing::tokenIds;
using testing::tokens;
using Ids = std::vector<int>;

// Writes one token per update. Token t's keys and values both carry id t, so ids can be read back
// from the buffer.
void decode(KVCache& cache, int first, int count) {
  for (int t = first; t < first + count; ++t) cache.update(tokens(t, 1), tokens(t, 1));
}

// Reads the ids in token order rather than in slot order.
Ids temporalIds(const RotatingKVCache& cache) { return tokenIds(cache.temporalOrder(*cache.keys())); }

TEST(KVCacheRotating, RingOfFour) {
  RotatingKVCache cache(4);
  // The first write returns only its one position, but the buffer is already allocated to the full
  // 4 slots.
  auto [first, firstValues] = cache.update(tokens(0, 1), tokens(0, 1));
  EXPECT_EQ(first.dim(2), 1);
  EXPECT_EQ(cache.keys()->dim(2), 4);
  decode(cache, 1, 3);
  EXPECT_EQ(cache.idx(), 4);
  EXPECT_EQ(cache.offset(), 4);
  EXPECT_FALSE(cache.wrapped());
  const void* ring = cache.keys()->buffer_ptr();
  // Token 4 overwrites slot 0, so the raw slots read {4,1,2,3}, the write index moves to 1 and the
  // ring is marked wrapped.
  EXPECT_EQ(tokenIds(cache.update(tokens(4, 1), tokens(4, 1)).first), (Ids{4, 1, 2, 3}));
  EXPECT_EQ(cache.idx(), 1);
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_TRUE(cache.wrapped());
  EXPECT_EQ(temporalIds(cache), (Ids{1, 2, 3, 4}));
  // Six more tokens (5 to 10) reuse the same buffer, and the last four remain in temporal order.
  decode(cache, 5, 6);
  EXPECT_EQ(cache.keys()->buffer_ptr(), ring);
  EXPECT_EQ(temporalIds(cache), (Ids{7, 8, 9, 10}));
}

TEST(KVCacheRotating, KeepPreservesPrefix) {
  // With a keep of 1, token 0 stays in slot 0 and only slots 1 to 3 rotate.
  RotatingKVCache cache(4, 1);
  decode(cache, 0, 6);
  // Tokens 1, 2 and 3 filled slots 1 to 3, then 4 and 5 overwrote slots 1 and 2, which gives
  // {0,4,5,3}.
  EXPECT_EQ(tokenIds(*cache.keys()), (Ids{0, 4, 5, 3}));
  EXPECT_EQ(temporalIds(cache), (Ids{0, 3, 4, 5}));
  decode(cache, 6, 4);
  EXPECT_EQ(temporalIds(cache), (Ids{0, 7, 8, 9}));
  // Token 10 goes to slot 1, leaving the write index at 2, as the description shows.
  cache.update(tokens(10, 1), tokens(10, 1));
  EXPECT_EQ(temporalIds(cache), (Ids{0, 8, 9, 10}));
  EXPECT_EQ(cache.preservedPrefixTokens(), 1);
  EXPECT_EQ(cache.keepCount(), 1);
  EXPECT_EQ(cache.debugDescription(), "RotatingKVCache offset: 11, maxSize: 4, keep: 1, idx: 2, wrapped: true");
}

TEST(KVCacheRotating, LongPrefillThenDecode) {
  RotatingKVCache cache(4);
  // A 10-token prefill into 4 slots returns all 10 positions and leaves the index at 10.
  auto [k, v] = cache.update(tokens(0, 10), tokens(0, 10));
  EXPECT_EQ(k.dim(2), 10);
  EXPECT_EQ(cache.idx(), 10);
  EXPECT_EQ(cache.offset(), 10);
  auto [k2, v2] = cache.update(tokens(10, 1), tokens(10, 1));
  // The next token keeps only the last 4 positions (6 to 9) and writes token 10 over slot 0, which
  // gives {10,7,8,9} with the index at 1.
  EXPECT_EQ(tokenIds(k2), (Ids{10, 7, 8, 9}));
  EXPECT_TRUE(cache.wrapped());
  EXPECT_EQ(cache.idx(), 1);
  EXPECT_EQ(temporalIds(cache), (Ids{7, 8, 9, 10}));

  // A multi-token step on the wrapped ring: the 3 newest earlier positions
  // stay in front, in token order.
  auto [k3, v3] = cache.update(tokens(11, 3), tokens(11, 3));
  // The output holds three earlier positions (8, 9, 10) followed by the new 11 to 13. That is 6
  // positions, so the ring is no longer wrapped.
  EXPECT_EQ(tokenIds(k3), (Ids{8, 9, 10, 11, 12, 13}));
  EXPECT_FALSE(cache.wrapped());
  EXPECT_EQ(cache.offset(), 14);
  auto view = cache.logicalView(2);
  ASSERT_TRUE(view);
  // The logical view returns the newest 2 positions. A cache with nothing written returns no view.
  EXPECT_EQ(tokenIds(view->first), (Ids{12, 13}));
  EXPECT_FALSE(RotatingKVCache(4).logicalView(2));
}

TEST(KVCacheRotating, Trimmability) {
  RotatingKVCache cache(8, 2);
  decode(cache, 0, 3);
  EXPECT_TRUE(cache.isTrimmable());
  // 3 - 2 = 1, and the write index follows the offset back to 1.
  EXPECT_EQ(cache.trim(2), 2);  // nothing dropped yet: the prefix may go
  EXPECT_EQ(cache.offset(), 1);
  EXPECT_EQ(cache.idx(), 1);
  decode(cache, 1, 6);
  // At offset 7 in an 8-slot ring, asking about 1 more position gives false while 0 gives true.
  EXPECT_FALSE(cache.isTrimmableAfter(1));
  EXPECT_TRUE(cache.isTrimmableAfter(0));
  decode(cache, 7, 5);
  // By offset 12, positions past the 8 slots have been overwritten, and the cache reports that it
  // cannot be trimmed.
  EXPECT_FALSE(cache.isTrimmable());

  // Dropped positions: the prefix stays, the ring comes back in token order.
  EXPECT_EQ(cache.trim(100), 6);
  EXPECT_EQ(cache.offset(), 6);
  EXPECT_FALSE(cache.wrapped());
  EXPECT_EQ(tokenIds(*cache.keys()), (Ids{0, 1}));
  // Later trims, and trims on a cache that has nothing written, remove nothing and return 0.
  EXPECT_EQ(cache.trim(1), 0);
  EXPECT_EQ(cache.trim(0), 0);
  EXPECT_EQ(RotatingKVCache(4).trim(3), 0);
}

TEST(KVCacheRotating, SingleTokenWindowMaskIsRolled) {
  RotatingKVCache cache(4);
  // With one token and no window on a fresh cache, no mask is needed.
  EXPECT_TRUE(cache.makeMask(1, std::nullopt, false).isNone());
  decode(cache, 0, 5);
  ASSERT_EQ(cache.idx(), 1);
  // After 5 tokens the ring holds {4,1,2,3} and the next token will land in slot 1. A window of 2
  // therefore keeps slots 0 and 1, as [true, true, false, false].
  const auto mask = cache.makeMask(1, 2, false);
  ASSERT_TRUE(std::holds_alternative<mx::array>(mask.value));
  EXPECT_EQ(testing::bools(std::get<mx::array>(mask.value)), (std::vector<bool>{true, true, false, false}));
  // A window of 4 equals the ring size, so no mask is needed.
  EXPECT_TRUE(cache.makeMask(1, 4, false).isNone());

  RotatingKVCache fresh(8);
  EXPECT_TRUE(fresh.makeMask(3, std::nullopt, false).isCausal());
  // A 6-token step with a window of 4 needs a full 6-by-6 array, where without a window a plain
  // causal mask is enough.
  const auto windowed = fresh.makeMask(6, 4, false);
  ASSERT_TRUE(std::holds_alternative<mx::array>(windowed.value));
  EXPECT_EQ(std::get<mx::array>(windowed.value).shape(), mx::Shape({6, 6}));
}

// Sliding-window attention through the ring equals attention over the last
// `window` tokens of the whole history, for prefill and each decode step.
TEST(KVCacheRotating, WindowedAttentionMatchesFullHistory) {
  const int B = 1, hq = 4, hkv = 2, D = 8, maxSize = 4;
  const float scale = 0.35f;
  // Window 2 is narrower than the 4-slot ring and window 4 fills it, covering both the masked and
  // the unmasked single-token cases.
  for (int window : {2, 4}) {
    SCOPED_TRACE("window " + std::to_string(window));
    RotatingKVCache cache(maxSize);
    const mx::array allKeys = testing::randomArray({B, hkv, 16, D}, 1);
    const mx::array allValues = testing::randomArray({B, hkv, 16, D}, 2);
    const mx::array allQueries = testing::randomArray({B, hq, 16, D}, 3);
    auto step = [&](int from, int to) {
      auto slice = [&](const mx::array& a) { return mx::slice(a, {0, 0, from, 0}, {B, a.dim(1), to, D}); };
      // The mask is built from the cache before the update, which is the state it has to describe.
      const auto mask = cache.makeMask(to - from, window, false);
      const mx::array out =
          attentionWithCacheUpdate(slice(allQueries), slice(allKeys), slice(allValues), &cache, scale, mask);
      const mx::array history = mx::slice(allKeys, {0, 0, 0, 0}, {B, hkv, to, D});
      const mx::array historyValues = mx::slice(allValues, {0, 0, 0, 0}, {B, hkv, to, D});
      const auto reference = testing::referenceAttention(slice(allQueries), history, historyValues, scale,
                                                         [&](int, int i, int j) {
                                                           const int q = from + i;
                                                           // Key j is visible to query q only when it lies in
                                                           // (q - window, q].
                                                           return j <= q && j > q - window;
                                                         });
      EXPECT_LT(testing::maxAbsDifference(out, reference), 1e-5) << "positions " << from << " ..< " << to;
    };
    // The steps are a prefill of 6 that overflows the ring, six single-token steps, a 3-token step
    // on the wrapped ring and a final single token.
    step(0, 6);
    for (int t = 6; t < 12; ++t) step(t, t + 1);
    step(12, 15);
    step(15, 16);
  }
}

TEST(KVCacheRotating, SavedFormAndCopy) {
  EXPECT_EQ(RotatingKVCache(8).metaState(),
            (std::vector<std::string>{"0", "8", "256", "0", "0", "modelNative", "false"}));
  RotatingKVCache cache(4);
  decode(cache, 0, 5);
  cache.setCapacityOrigin(CapacityOrigin::requested);
  // The fourth and fifth entries are offset 5 and index 1, followed by the origin set just before
  // and the wrapped flag.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"0", "4", "256", "5", "1", "requested", "true"}));

  RotatingKVCache restored(4);
  restored.setState(cache.state());
  // This five-entry form has no origin and no wrapped entry. The origin falls back to modelNative
  // and no flag is stored, yet the ring still reads as wrapped and in token order.
  restored.setMetaState({"0", "4", "256", "5", "1"});
  EXPECT_EQ(restored.capacityOrigin(), CapacityOrigin::modelNative);
  EXPECT_EQ(restored.wrappedFlag(), std::nullopt);
  EXPECT_TRUE(restored.wrapped());
  EXPECT_EQ(temporalIds(restored), (Ids{1, 2, 3, 4}));

  auto copied = std::dynamic_pointer_cast<RotatingKVCache>(cache.copy());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->metaState(), cache.metaState());
  // Writing into the copy leaves the original's window at {1,2,3,4}.
  copied->update(tokens(50, 1), tokens(50, 1));
  EXPECT_EQ(temporalIds(cache), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(temporalIds(*copied), (Ids{2, 3, 4, 50}));

  try {
    cache.toQuantized(64, 8);
    ADD_FAILURE() << "toQuantized succeeded";
  } catch (const KVCacheError& e) {
    EXPECT_STREQ(e.what(),
                 "RotatingKVCache quantization is not implemented because its temporal ordering requires dedicated "
                 "handling.");
  }
  // The failed in-place update does not change what the cache holds.
  EXPECT_THROW(cache.updateInPlace(tokens(0, 4), tokens(0, 4)), std::invalid_argument);
  EXPECT_EQ(temporalIds(cache), (Ids{1, 2, 3, 4}));
  // A keep of 4 in a 4-slot ring, and a size of 0, both throw `std::invalid_argument`.
  EXPECT_THROW(RotatingKVCache(4, 4), std::invalid_argument);
  EXPECT_THROW(RotatingKVCache(0), std::invalid_argument);
  EXPECT_EQ(capacityOriginFromString("other"), std::nullopt);
}

TEST(KVCacheRotatingDeathTest, MetaStateOfWrongForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RotatingKVCache cache(4);
  // Each malformed saved form aborts rather than throws: "None" for the size, an unknown origin,
  // and a step that is not an integer.
  EXPECT_DEATH(cache.setMetaState({"0", "None", "256", "0", "0"}), "requires a non-nil maxSize");
  EXPECT_DEATH(cache.setMetaState({"0", "4", "256", "0", "0", "elsewhere"}),
               "Invalid RotatingKVCache capacity origin 'elsewhere'");
  EXPECT_DEATH(cache.setMetaState({"0", "4", "2x", "0", "0"}), "Failed to convert metaState values to integers");
}

}  // namespace
}  // namespace orvane
