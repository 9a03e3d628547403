/*
 * Tests sort, argsort, argpartition and topk on small arrays whose expected orders are written out
 * by hand. They cover tie order, NaN placement, negative kth, axes and out-of-range arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Array/ops.h"
#include "TestUtil.h"

namespace {

using namespace mx;
using mx::test::expect_values;
using mx::test::values;

TEST(Sort, StableArgsortWithTiesAndNan) {
  array x({3.0f, 1.0f, NAN, 1.0f, 2.0f, 3.0f}, {6});
  // Equal values keep index order (1 before 3, 0 before 5), and NaN sorts last.
  expect_values(argsort(x), {1, 3, 4, 0, 5, 2});
  expect_values(sort(x), {1, 1, 2, 3, 3, NAN});
  array m({3, 1, 2, 0, 5, 4}, {2, 3});
  // Sorting along axis 0 orders each column: (3,0) becomes (0,3) and the other columns are already
  // ordered.
  expect_values(sort(m, 0), {0, 1, 2, 3, 5, 4});
  expect_values(argsort(m, 1), {1, 2, 0, 0, 2, 1});
}

TEST(Sort, ArgpartitionAndTopk) {
  std::vector<float> v = {5, 1, 4, 4, 2, 9, 4, 0};
  array x(v.data(), {8});
  for (int kth : {0, 3, 5, 7, -1}) {
    auto idx = values(argpartition(x, kth));
    int k = kth < 0 ? kth + 8 : kth;
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    float pivot = v[static_cast<size_t>(idx[k])];
    EXPECT_EQ(pivot, sorted[k]) << kth;
    for (int i = 0; i < 8; ++i) {
      float e = v[static_cast<size_t>(idx[i])];
      if (i < k) {
        EXPECT_LE(e, pivot);
      } else if (i > k) {
        EXPECT_GE(e, pivot);
      }
    }
    // Every index appears once.
    std::sort(idx.begin(), idx.end());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(idx[i], i);
  }
  // Ties among the three 4s: equal values keep index order.
  auto p = values(argpartition(x, 4));
  std::vector<double> fours;
  for (double i : p)
    if (v[static_cast<size_t>(i)] == 4) fours.push_back(i);
  EXPECT_EQ(fours, (std::vector<double>{2, 3, 6}));
  // topk returns the k largest in ascending order. On rows [5,1,4,4] and [2,9,4,0] that gives
  // [4,5] and [4,9].
  expect_values(topk(x, 3), {4, 5, 9});
  expect_values(topk(reshape(x, {2, 4}), 2, 1), {4, 5, 4, 9});
  EXPECT_THROW(topk(x, 9), std::invalid_argument);
  EXPECT_THROW(argpartition(x, 8), std::invalid_argument);
}

}  // namespace
