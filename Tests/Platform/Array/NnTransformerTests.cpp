/*
 * Checks that decoding with per-layer ConcatCache reproduces the full-sequence logits, first with
 * a separate output head and then with a tied one. A 3-token prompt is decoded first, then each
 * remaining token alone.
 */
#include <gtest/gtest.h>

#include "Platform/Array/random.h"
#include "Tests/Platform/Array/NnTinyLlama.h"

namespace mx::test {
namespace {

TEST(NnTransformer, CachedDecodingMatchesFullForward) {
  random::seed(17);
  for (bool tied : {false, true}) {
    TinyConfig c;
    c.tied = tied;
    auto m = std::make_shared<TinyLlama>(c);
    const std::vector<int> ids = {5, 11, 2, 47, 30, 8, 19};
    const int n = int(ids.size());
    const array tokens(ids.data(), {1, n}, int32);
    const array full = (*m)(tokens);
    ASSERT_EQ(full.shape(), (Shape{1, n, c.vocab}));

    // A prompt of three, then one token at a time.
    std::vector<ConcatCache> caches(size_t(c.layers));
    // This call fills every cache with the prompt's three positions, so each cache's offset
    // becomes 3.
    const array prompt = (*m)(slice(tokens, {0, 0}, {1, 3}), &caches);
    EXPECT_LT(max_abs_diff(prompt, slice(full, {0, 0, 0}, {1, 3, c.vocab})), 1e-4);
    for (int t = 3; t < n; ++t) {
      const array step = (*m)(slice(tokens, {0, t}, {1, t + 1}), &caches);
      EXPECT_LT(max_abs_diff(step, slice(full, {0, t, 0}, {1, t + 1, c.vocab})), 1e-4) << "token " << t;
    }
    // 3 prompt positions plus 4 single steps leave the offset at all 7 tokens.
    EXPECT_EQ(caches[0].offset, n);
  }
}

}  // namespace
}  // namespace mx::test
