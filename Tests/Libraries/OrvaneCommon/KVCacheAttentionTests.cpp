// Masks for model layers and attention with cache update: routes, explicit
// attention steps.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/AttentionMask.h"
#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"
#include "Platform/Array/fast.h"
#include "Tests/Libraries/OrvaneCommon/KVCacheTestSupport.h"

namespace orvane {
namespace {

using testing::randomArray;

// Returns the explicit mask array held by the mode, or null when the mode holds no array.
const mx::array* maskArray(const ScaledDotProductAttentionMaskMode& mask) {
  return std::get_if<mx::array>(&mask.value);
}

TEST(KVCacheMasks, ModelLayerMasks) {
  const mx::array one = mx::zeros({1, 1, 16}), eight = mx::zeros({1, 8, 16});
  KVCacheSimple growing;
  // With a single query there is no mask at all, while several queries on an empty growing cache
  // get the causal mode rather than an array.
  EXPECT_TRUE(createAttentionMask(one, &growing, std::nullopt).isNone());
  EXPECT_TRUE(createAttentionMask(eight, &growing, std::nullopt).isCausal());
  const auto noCache = makeAttentionMask(8, nullptr, 4);
  ASSERT_TRUE(maskArray(noCache));
  EXPECT_EQ(maskArray(noCache)->shape(), mx::Shape({8, 8}));

  // A window of 4 is fed 10 positions before 3 new queries arrive.
  RotatingKVCache ring(4);
  ring.update(randomArray({1, 1, 10, 4}, 1), randomArray({1, 1, 10, 4}, 2));
  const KVCacheList rings{std::make_shared<RotatingKVCache>(ring)};
  const auto windowed = createAttentionMask(mx::zeros({1, 3, 16}), &rings, false);
  ASSERT_TRUE(maskArray(windowed));
  EXPECT_EQ(maskArray(windowed)->shape(), mx::Shape({3, 6}));
  // Row i allows columns i to i + 3, so each query sees a sliding window of 4 keys.
  EXPECT_EQ(testing::bools(*maskArray(windowed)),
            (std::vector<bool>{1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1}));
  const KVCacheList freshRing{std::make_shared<RotatingKVCache>(4)};
  // A ring with no history needs no window, so the causal mode is enough.
  EXPECT_TRUE(createAttentionMask(mx::zeros({1, 2, 16}), &freshRing, false).isCausal());

  const KVCacheList empty;
  // With no caches, false keeps the causal mode and true builds a 5×5 array, but a single query
  // gets no mask even when an array is asked for.
  EXPECT_TRUE(createAttentionMask(mx::zeros({1, 5, 16}), &empty, false).isCausal());
  const auto explicitMask = createAttentionMask(mx::zeros({1, 5, 16}), &empty, true);
  ASSERT_TRUE(maskArray(explicitMask));
  EXPECT_EQ(maskArray(explicitMask)->shape(), mx::Shape({5, 5}));
  EXPECT_TRUE(createAttentionMask(one, &empty, true).isNone());

  // This overload returns an optional array: none for a single query, and 4 cached plus 2 new
  // positions give a 2×6 mask.
  EXPECT_FALSE(createAttentionMask(one, &empty));
  const KVCacheList grown{std::make_shared<KVCacheSimple>()};
  grown.front()->update(randomArray({1, 1, 4, 4}, 3), randomArray({1, 1, 4, 4}, 4));
  auto boolean = createAttentionMask(mx::zeros({1, 2, 16}), &grown);
  ASSERT_TRUE(boolean);
  EXPECT_EQ(boolean->shape(), mx::Shape({2, 6}));
}

TEST(KVCacheMasks, StateSpaceMask) {
  const mx::array h = mx::zeros({2, 3, 8});
  // No cache, or a cache without padding, needs no mask.
  EXPECT_FALSE(createSSMMask(h, nullptr));
  MambaCache unpadded;
  EXPECT_FALSE(createSSMMask(h, &unpadded));
  MambaCache padded(std::vector<int>{1, 0});
  auto mask = createSSMMask(h, &padded);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->shape(), mx::Shape({2, 3}));
  // Padding {1, 0} hides the first position of batch row 0 only, and row 1 keeps all three
  // positions.
  EXPECT_EQ(testing::bools(*mask), (std::vector<bool>{false, true, true, true, true, true}));
}

TEST(KVCacheMasks, BidirectionalMasks) {
  const auto windowed = testing::floats(createBidirectionalSlidingWindowMask(2, 5, 3, mx::float32));
  const float inf = std::numeric_limits<float>::infinity();
  // Each row allows the first 3 of 5 columns and sets the rest to -inf, and a window of 5 covers
  // every column, so all entries are 0.
  EXPECT_EQ(windowed, (std::vector<float>{0, 0, 0, -inf, -inf, 0, 0, 0, -inf, -inf}));
  EXPECT_EQ(testing::floats(createBidirectionalSlidingWindowMask(2, 5, 5, mx::float32)), std::vector<float>(10, 0));
  const mx::array plain = createBidirectionalMask(3, 4, mx::float16);
  EXPECT_EQ(plain.shape(), mx::Shape({3, 4}));
  EXPECT_EQ(plain.dtype(), mx::float16);
}

TEST(KVCacheAttention, NoCacheAndGrowingCache) {
  // Six query heads share two key/value heads, so the grouped-head path is exercised.
  const int B = 1, hq = 6, hkv = 2, D = 16;
  const mx::array q = randomArray({B, hq, 4, D}, 1), k = randomArray({B, hkv, 4, D}, 2),
                  v = randomArray({B, hkv, 4, D}, 3);
  const auto causal = ScaledDotProductAttentionMaskMode::causal();
  // Without a cache the result must match the library attention exactly, with a difference of 0.
  const mx::array direct = attentionWithCacheUpdate(q, k, v, nullptr, 0.25f, causal);
  EXPECT_EQ(testing::maxAbsDifference(
                direct, mx::fast::scaled_dot_product_attention(q, k, v, 0.25f, mx::fast::ScaledDotProductAttentionMaskMode::causal())),
            0.0);

  // Prefill then decode through the cache equals attention over the history.
  KVCacheSimple cache;
  const mx::array allQ = randomArray({B, hq, 7, D}, 4), allK = randomArray({B, hkv, 7, D}, 5),
                  allV = randomArray({B, hkv, 7, D}, 6);
  auto positions = [&](const mx::array& a, int from, int to) {
    return mx::slice(a, {0, 0, from, 0}, {B, a.dim(1), to, D});
  };
  // Chunks of 4, 1 and 2 cover a prefill, a single decode step and a multi-token step, and after
  // each one the offset equals the chunk's end.
  for (auto [from, to] : {std::pair{0, 4}, std::pair{4, 5}, std::pair{5, 7}}) {
    const auto mask = createAttentionMask(mx::zeros({B, to - from, 8}), &cache, std::nullopt);
    const mx::array out = attentionWithCacheUpdate(positions(allQ, from, to), positions(allK, from, to),
                                                   positions(allV, from, to), &cache, 0.25f, mask);
    EXPECT_EQ(cache.offset(), to);
    const auto reference = testing::referenceAttention(positions(allQ, from, to), positions(allK, 0, to),
                                                       positions(allV, 0, to), 0.25,
                                                       [&](int, int i, int j) { return j <= from + i; });
    EXPECT_LT(testing::maxAbsDifference(out, reference), 1e-5) << from << " ..< " << to;
  }
}

// A cache that attends itself, and one that switches to compressed attention.
class SelfAttendingCache : public KVCacheSimple, public KVCacheAttentionProtocol {
 public:
  // Counts calls and returns zeros without touching the cache, so an offset of 0 afterwards shows
  // the router handed the whole step to the cache.
  mx::array updateAndAttend(const mx::array& queries, const mx::array&, const mx::array&, float,
                            const ScaledDotProductAttentionMaskMode&) override {
    ++calls;
    return mx::zeros(queries.shape());
  }
  int calls = 0;
};

class CompressingCache : public KVCacheSimple, public CompressedAttentionKVCache {
 public:
  bool isCompressed() const override { return compressed; }
  mx::array compressedAttention(const mx::array& queries, const mx::array&, const mx::array&, float,
                                const ScaledDotProductAttentionMaskMode&) override {
    ++compressedCalls;
    return mx::zeros(queries.shape());
  }
  bool compressed = false;
  int compressedCalls = 0;
};

TEST(KVCacheAttention, Routes) {
  const mx::array q1 = randomArray({1, 2, 1, 32}, 1), k1 = randomArray({1, 2, 1, 32}, 2);
  const mx::array q3 = randomArray({1, 2, 3, 32}, 3), k3 = randomArray({1, 2, 3, 32}, 4);
  const auto none = ScaledDotProductAttentionMaskMode::none();

  SelfAttendingCache attending;
  // The self-attending cache gets exactly one call and its offset stays 0.
  attentionWithCacheUpdate(q3, k3, k3, &attending, 1.0f, none);
  EXPECT_EQ(attending.calls, 1);
  EXPECT_EQ(attending.offset(), 0);

  CompressingCache compressing;
  // While not compressed, a single query with no mask still takes the compressed route, and that
  // call leaves the offset where it was.
  attentionWithCacheUpdate(q1, k1, k1, &compressing, 1.0f, none);
  EXPECT_EQ(compressing.compressedCalls, 1);
  attentionWithCacheUpdate(q3, k3, k3, &compressing, 1.0f, ScaledDotProductAttentionMaskMode::causal());
  EXPECT_EQ(compressing.compressedCalls, 1);
  // Three causal queries take the plain route, so the offset becomes 3, which also shows the
  // earlier compressed call appended nothing.
  EXPECT_EQ(compressing.offset(), 3);
  compressing.compressed = true;
  // Once the flag is set, three queries also go to compressed attention.
  attentionWithCacheUpdate(q3, k3, k3, &compressing, 1.0f, none);
  EXPECT_EQ(compressing.compressedCalls, 2);

  QuantizedKVCache quantized(32, 8);
  // Eight query heads over two key/value heads come out with the query shape, and the offset
  // counts the 2 new positions.
  const mx::array out = attentionWithCacheUpdate(randomArray({1, 8, 2, 32}, 5), randomArray({1, 2, 2, 32}, 6),
                                                 randomArray({1, 2, 2, 32}, 7), &quantized, 1.0f, none);
  EXPECT_EQ(out.shape(), mx::Shape({1, 8, 2, 32}));
  EXPECT_EQ(quantized.offset(), 2);

  // Only the simple, rotating and self-attending caches use the plain route; the quantized and
  // compressing caches do not.
  EXPECT_TRUE(usesPlainAttentionCacheRoute(KVCacheSimple()));
  EXPECT_TRUE(usesPlainAttentionCacheRoute(RotatingKVCache(4)));
  EXPECT_TRUE(usesPlainAttentionCacheRoute(attending));
  EXPECT_FALSE(usesPlainAttentionCacheRoute(quantized));
  EXPECT_FALSE(usesPlainAttentionCacheRoute(compressing));
}

TEST(KVCacheAttention, ExplicitSteps) {
  const int B = 1, hq = 4, hkv = 2, L = 3, S = 5, D = 8;
  const mx::array q = randomArray({B, hq, L, D}, 1), k = randomArray({B, hkv, S, D}, 2),
                  v = randomArray({B, hkv, S, D}, 3);
  // Query heads equal to the key/value heads, and then twice as many, cover both the direct and
  // the grouped case.
  for (int heads : {hkv, hq}) {
    SCOPED_TRACE(std::to_string(heads) + " query heads");
    const mx::array qh = mx::slice(q, {0, 0, 0, 0}, {B, heads, L, D});
    const mx::array scores = attentionScores(qh, k, 0.5f);
    ASSERT_EQ(scores.shape(), mx::Shape({B, heads, L, S}));
    const mx::array masked = applyAttentionMask(scores, ScaledDotProductAttentionMaskMode::causal());
    const mx::array out = attentionValues(mx::softmax(masked, -1, true), v, heads);
    ASSERT_EQ(out.shape(), mx::Shape({B, heads, L, D}));
    const auto reference =
        testing::referenceAttention(qh, k, v, 0.5, [&](int, int i, int j) { return j <= i + (S - L); });
    EXPECT_LT(testing::maxAbsDifference(out, reference), 1e-5);
  }

  const mx::array scores = randomArray({1, 1, 2, 3}, 4);
  // An empty list of mask arrays leaves the scores exactly as they were.
  EXPECT_EQ(testing::maxAbsDifference(applyAttentionMask(scores, ScaledDotProductAttentionMaskMode::arrays({})), scores),
            0.0);
  const mx::array additive = randomArray({2, 3}, 5);
  // A single float array is added to the scores.
  EXPECT_LT(testing::maxAbsDifference(applyAttentionMask(scores, ScaledDotProductAttentionMaskMode::array(additive)),
                                      mx::add(scores, additive)),
            1e-7);
  // A boolean row of true, false, true keeps column 0, sets column 1 to the lowest float, and
  // element 5 keeps its score.
  const auto kept = testing::floats(applyAttentionMask(
      scores, ScaledDotProductAttentionMaskMode::arrays({mx::array({true, false, true}), mx::array({false})})));
  const auto original = testing::floats(scores);
  EXPECT_EQ(kept[0], original[0]);
  EXPECT_EQ(kept[1], std::numeric_limits<float>::lowest());
  EXPECT_EQ(kept[5], original[5]);
}

}  // namespace
}  // namespace orvane
