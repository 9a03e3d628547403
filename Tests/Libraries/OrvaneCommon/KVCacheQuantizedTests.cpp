// The quantized cache, its group-size rule and attention over packed keys
// and values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/AttentionWithCacheUpdate.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Platform/Array/fast.h"
#include "Tests/Libraries/OrvaneCommon/KVCacheTestSupport.h"

namespace orvane {
namespace {

using testing::randomArray;

// Sample outcomes: requested 64 with 128/128 stays 64, while 80/80 has no size at all. Requested 0
// with 64/64 gives 32, and 128 with 96/64 gives 32. Requested 96 gives 64, 48 gives 32, -5 gives
// 32, and 200 with 256/128 gives 128.
TEST(KVCacheQuantized, GroupSizeRule) {
  struct Case {
    int requested, keyDim, valueDim;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {64, 128, 128, 64}, {64, 80, 80, std::nullopt}, {0, 64, 64, 32},  {128, 96, 64, 32},
      {96, 128, 128, 64}, {48, 128, 128, 32},         {-5, 128, 64, 32}, {200, 256, 128, 128},
  };
  for (const Case& c : cases) {
    // The stream names the requested size and both dimensions of a failing row.
    EXPECT_EQ(resolvedKVQuantizationGroupSize(c.requested, c.keyDim, c.valueDim), c.expected)
        << c.requested << " for " << c.keyDim << "/" << c.valueDim;
  }
}

TEST(KVCacheQuantized, ConversionFromGrowingCache) {
  KVCacheSimple empty;
  empty.setOffset(3);
  // An empty cache has no head dimensions to check, so the requested 48 is kept as is and offset 3
  // carries over with an empty state.
  auto converted = empty.toQuantized(48, 4);
  EXPECT_EQ(converted->groupSize(), 48);
  EXPECT_EQ(converted->offset(), 3);
  EXPECT_TRUE(converted->state().empty());

  KVCacheSimple odd;
  odd.update(randomArray({1, 2, 5, 80}, 1), randomArray({1, 2, 5, 80}, 2));
  try {
    // A head dimension of 80 fits none of 32, 64 or 128, so conversion throws `KVCacheError`.
    odd.toQuantized(64, 8);
    ADD_FAILURE() << "head dim 80 quantized";
  } catch (const KVCacheError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("KV cache quantization requires head dimensions divisible by one of the supported group "
                            "sizes (32, 64, 128). Requested group size: 64.",
                            0),
              0u);
    EXPECT_NE(message.find("Key head dim: 80. Value head dim: 80."), std::string::npos);
  }
  // The failed conversion leaves the source at its 5 positions.
  EXPECT_EQ(odd.offset(), 5);

  KVCacheSimple plain;
  const mx::array keys = randomArray({1, 2, 20, 64}, 3), values = randomArray({1, 2, 20, 32}, 4);
  plain.update(keys, values);
  // Keys of width 64 and values of width 32: a request of 64 resolves to 32, the size that divides
  // both.
  auto quantized = plain.toQuantized(64, 8);
  EXPECT_EQ(quantized->groupSize(), 32);
  EXPECT_EQ(quantized->offset(), 20);
  auto back = quantized->toUnquantized();
  EXPECT_EQ(back->offset(), 20);
  // Quantizing and dequantizing stays within 0.05 of the original keys and values.
  EXPECT_LT(testing::maxAbsDifference(back->state()[0], keys), 0.05);
  EXPECT_LT(testing::maxAbsDifference(back->state()[1], values), 0.05);
  // The converted cache keeps growing from its exact-sized buffers.
  quantized->updateQuantized(randomArray({1, 2, 1, 64}, 5), randomArray({1, 2, 1, 32}, 6));
  EXPECT_EQ(quantized->offset(), 21);
  // The buffers were sized to exactly 20 positions at conversion, so the first new token grows
  // them to 20 + 256.
  EXPECT_EQ(quantized->keys()->wq.dim(-2), 20 + 256);
}

TEST(KVCacheQuantized, GrowsInPlaceAndSavesItsForm) {
  QuantizedKVCache cache(64, 8);
  // A new cache starts at offset 0 with group size 64 and 8 bits.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"256", "0", "64", "8"}));
  // The update returns a view of the 10 written positions, while the stored buffer below already
  // spans 256.
  EXPECT_EQ(cache.updateQuantized(randomArray({1, 2, 10, 64}, 1), randomArray({1, 2, 10, 64}, 2)).first.wq.dim(-2), 10);
  EXPECT_EQ(cache.keys()->wq.dim(-2), 256);
  {
    // The saved state is six arrays, each cut down to the 10 filled positions rather than the 256
    // allocated.
    const auto saved = cache.state();
    ASSERT_EQ(saved.size(), 6u);
    for (const auto& a : saved) EXPECT_EQ(a.dim(-2), 10);
  }

  // Buffer addresses are recorded to show that later writes land in the same storage.
  const void* packed = cache.keys()->wq.buffer_ptr();
  const void* scales = cache.values()->scales.buffer_ptr();
  // 246 one-token writes fill positions 10 through 255, exactly the allocated 256, with no
  // reallocation.
  for (int t = 10; t < 256; ++t)
    cache.updateQuantized(randomArray({1, 2, 1, 64}, 100 + t), randomArray({1, 2, 1, 64}, 400 + t));
  EXPECT_EQ(cache.keys()->wq.buffer_ptr(), packed);
  EXPECT_EQ(cache.values()->scales.buffer_ptr(), scales);
  // The 257th position does not fit, so the buffers grow by another 256 to 512.
  cache.updateQuantized(randomArray({1, 2, 1, 64}, 9), randomArray({1, 2, 1, 64}, 9));
  EXPECT_EQ(cache.keys()->wq.dim(-2), 512);

  QuantizedKVCache restored;
  // The first entry, "999", leaves the step at 256, while offset, group size and bits are taken
  // from the strings.
  restored.setMetaState({"999", "12", "32", "4"});
  EXPECT_EQ(restored.offset(), 12);
  EXPECT_EQ(restored.groupSize(), 32);
  EXPECT_EQ(restored.bits(), 4);
  EXPECT_EQ(restored.step(), 256);

  // 257 - 7 = 250.
  EXPECT_EQ(cache.trim(7), 7);
  auto copied = std::dynamic_pointer_cast<QuantizedKVCache>(cache.copy());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->offset(), 250);
  EXPECT_NE(copied->keys()->wq.buffer_ptr(), cache.keys()->wq.buffer_ptr());
  // `mx::copy` snapshots the scales, so the comparison after the copy's update is not made against
  // the same array.
  const mx::array before = mx::copy(cache.getQuantizedState()->first.scales);
  copied->updateQuantized(randomArray({1, 2, 1, 64}, 77), randomArray({1, 2, 1, 64}, 78));
  // Writing into the copy leaves the original's packed data and offset unchanged.
  EXPECT_EQ(testing::maxAbsDifference(cache.getQuantizedState()->first.scales, before), 0.0);
  EXPECT_EQ(cache.offset(), 250);

  QuantizedKVCache bad(64, 8);
  // A head dimension of 80 fails the group-size rule on the first update.
  EXPECT_THROW(bad.updateQuantized(randomArray({1, 2, 1, 80}, 1), randomArray({1, 2, 1, 80}, 1)), KVCacheError);
}

// Attention over the packed cache equals float attention over the
// dequantized arrays, with grouped query heads.
TEST(KVCacheQuantized, AttentionMatchesDequantizedFloatAttention) {
  // The 8 query heads share 2 key/value heads, four to each. Of the 37 positions, S - L are
  // written first and L arrive with the call.
  const int B = 2, hq = 8, hkv = 2, D = 64, S = 37;
  struct Case {
    int bits;
    int L;
    mx::Dtype dtype;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {8, 1, mx::float32, 2e-5}, {4, 1, mx::float32, 2e-5}, {8, 5, mx::float32, 2e-5},
      {4, 5, mx::float16, 1e-2}, {8, 1, mx::float16, 1e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, L " + std::to_string(c.L) + ", " +
                 std::string(mx::dtype_to_string(c.dtype)));
    QuantizedKVCache cache(64, c.bits);
    // Pre-fills the cache so the call appends the remaining L positions.
    cache.updateQuantized(randomArray({B, hkv, S - c.L, D}, 1, c.dtype), randomArray({B, hkv, S - c.L, D}, 2, c.dtype));
    const mx::array q = randomArray({B, hq, c.L, D}, 3, c.dtype);
    const mx::array k = randomArray({B, hkv, c.L, D}, 4, c.dtype);
    const mx::array v = randomArray({B, hkv, c.L, D}, 5, c.dtype);
    // With L of 1 the single query may see every key, so no mask is needed. With L of 5 the new
    // positions need a causal mask.
    const auto mask = c.L > 1 ? ScaledDotProductAttentionMaskMode::causal() : ScaledDotProductAttentionMaskMode::none();
    const mx::array out = attentionWithCacheUpdate(q, k, v, &cache, 0.125f, mask);
    ASSERT_EQ(out.shape(), mx::Shape({B, hq, c.L, D}));
    EXPECT_EQ(out.dtype(), c.dtype);
    EXPECT_EQ(cache.offset(), S);

    auto [qk, qv] = *cache.getQuantizedState();
    const mx::array keys = mx::dequantize(qk.wq, qk.scales, qk.biases, 64, c.bits);
    const mx::array values = mx::dequantize(qv.wq, qv.scales, qv.biases, 64, c.bits);
    // Query i sits at absolute position S - L + i and sees every key up to that position. For L =
    // 5 the first query sees 33 of the 37 keys.
    const auto reference = testing::referenceAttention(q, keys, values, 0.125, [&](int, int i, int j) {
      return j <= S - c.L + i;
    });
    // Float16 is given a looser tolerance of 1e-2 than float32's 2e-5.
    EXPECT_LT(testing::maxAbsDifference(out, reference), c.tolerance);

    // Dense copies of the packed arrays take the batched product: same result.
    auto denseCopy = [](const QuantizedTensor& t) {
      // Makes new copies of each packed array and of the biases; the test's comment says such
      // dense copies take the batched product.
      return QuantizedTensor{mx::copy(t.wq), mx::copy(t.scales), mx::copy(*t.biases)};
    };
    const mx::array batched = quantizedScaledDotProductAttention(
        q, denseCopy(qk), denseCopy(qv), 0.125f, mask, 64, c.bits);
    const mx::array perHead = quantizedScaledDotProductAttention(q, qk, qv, 0.125f, mask, 64, c.bits);
    // Both paths must agree ten times more tightly than each must agree with the float reference.
    EXPECT_LT(testing::maxAbsDifference(batched, perHead), c.tolerance / 10);
  }
}

TEST(KVCacheQuantized, AttentionMasks) {
  const int B = 1, hq = 4, hkv = 2, L = 3, S = 6, D = 32;
  QuantizedKVCache cache(32, 8);
  auto [qk, qv] = cache.updateQuantized(randomArray({B, hkv, S, D}, 1), randomArray({B, hkv, S, D}, 2));
  const mx::array q = randomArray({B, hq, L, D}, 3);
  const auto none = quantizedScaledDotProductAttention(q, qk, qv, 0.2f, ScaledDotProductAttentionMaskMode::none(), 32, 8);
  // An empty list of mask arrays gives exactly the same output as no mask.
  const auto emptyList =
      quantizedScaledDotProductAttention(q, qk, qv, 0.2f, ScaledDotProductAttentionMaskMode::arrays({}), 32, 8);
  EXPECT_EQ(testing::maxAbsDifference(none, emptyList), 0.0);

  // A 4-D boolean mask [B, 1, L, S] hiding the first two keys of batch row 0.
  std::vector<bool> keep(L * S);
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < S; ++j) keep[i * S + j] = j >= 2;
  mx::array boolMask = mx::array::empty({B, 1, L, S}, mx::bool_);
  // Fills the mask buffer in place from the flattened `keep` pattern.
  std::copy(keep.begin(), keep.end(), boolMask.data<bool>());
  const auto masked =
      quantizedScaledDotProductAttention(q, qk, qv, 0.2f, ScaledDotProductAttentionMaskMode::array(boolMask), 32, 8);
  const mx::array keys = mx::dequantize(qk.wq, qk.scales, qk.biases, 32, 8);
  const mx::array values = mx::dequantize(qv.wq, qv.scales, qv.biases, 32, 8);
  EXPECT_LT(testing::maxAbsDifference(masked, testing::referenceAttention(q, keys, values, 0.2,
                                                                          [](int, int, int j) { return j >= 2; })),
            2e-5);
  // The test expects a query with 3 heads over 2 key/value heads to throw `std::invalid_argument`.
  EXPECT_THROW(quantizedScaledDotProductAttention(randomArray({B, 3, L, D}, 4), qk, qv, 0.2f, {}, 32, 8),
               std::invalid_argument);
}

TEST(KVCacheQuantizedDeathTest, PlainUpdateAndWrongForms) {
  // The "threadsafe" style runs each death statement in a newly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QuantizedKVCache cache;
  // The plain `update` path aborts on this cache type with a message that points to
  // `updateQuantized`.
  EXPECT_DEATH(cache.update(randomArray({1, 1, 1, 64}, 1), randomArray({1, 1, 1, 64}, 1)),
               "was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
  // A state of one array matches neither the 6-array nor the 4-array form.
  EXPECT_DEATH(cache.setState({mx::zeros({1})}), "QuantizedKVCache state must have exactly 6 or 4 arrays");
  EXPECT_DEATH(cache.setMetaState({"256", "x", "64", "8"}),
               "Failed to convert QuantizedKVCache metaState values to integers");
}

}  // namespace
}  // namespace orvane
