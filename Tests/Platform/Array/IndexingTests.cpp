/*
 * Checks take, take_along_axis, put_along_axis, scatter with its add and max forms, and gather on
 * small arrays. Each check compares shapes and flattened row-major values, and out-of-range or
 * float indices and unmatched shapes must raise std::invalid_argument.
 */
#include <gtest/gtest.h>

#include "Platform/Array/ops.h"
#include "TestUtil.h"

namespace {

using namespace mx;
using mx::test::expect_values;

TEST(Indexing, TakeRowsAndNegativeIndices) {
  array table = reshape(arange(0, 12), {4, 3});
  for (Dtype t : {int32, uint32, int64}) {
    // -1 counts from the end and selects row 3. Unsigned ids cannot hold -1, so the uint32 ids are
    // rebuilt as {3, 0, 3}, and every dtype expects the same rows.
    array ids = astype(array({3, 0, -1}, {3}), t == uint32 ? int32 : t);
    if (t == uint32) ids = astype(array({3, 0, 3}, {3}), uint32);
    array rows = take(table, ids, 0);
    ASSERT_EQ(rows.shape(), (Shape{3, 3}));
    expect_values(rows, {9, 10, 11, 0, 1, 2, 9, 10, 11});
  }
  expect_values(take(table, array({2, 0}, {2}), 1), {2, 0, 5, 3, 8, 6, 11, 9});
  expect_values(take(table, array({5}, {1})), {5});
  // A scalar index drops the axis, leaving one row.
  expect_values(take(table, 1, 0), {3, 4, 5});
  // Ids with their own shape: [2, 2] ids -> [2, 2, 3].
  EXPECT_EQ(take(table, array({0, 1, 2, 3}, {2, 2}), 0).shape(), (Shape{2, 2, 3}));
  EXPECT_THROW(take(table, array({4}, {1}), 0), std::invalid_argument);
  EXPECT_THROW(take(table, array({-5}, {1}), 0), std::invalid_argument);
  EXPECT_THROW(take(table, array({0.0f}, {1}), 0), std::invalid_argument);
}

TEST(Indexing, TakeAndPutAlongAxis) {
  array x({10, 30, 20, 60, 50, 40}, {2, 3});
  array idx({2, 0, 1, 1}, {2, 2});
  // Row [10, 30, 20] picks columns 2 and 0, and row [60, 50, 40] picks column 1 twice.
  expect_values(take_along_axis(x, idx, 1), {20, 10, 50, 50});
  // Broadcast indices over the rows.
  expect_values(take_along_axis(x, array({1}, {1, 1}), 1), {30, 50});
  expect_values(take_along_axis(x, array({1, 0, 0}, {1, 3}), 0), {60, 30, 20});
  array put = put_along_axis(x, array({0, 2}, {2, 1}), array({-1, -2}, {2, 1}), 1);
  expect_values(put, {-1, 30, 20, 60, 50, -2});
  expect_values(x, {10, 30, 20, 60, 50, 40});  // the input is untouched
  EXPECT_THROW(take_along_axis(x, array({3}, {1, 1}), 1), std::invalid_argument);
  EXPECT_THROW(take_along_axis(x, array({0}, {1}), 1), std::invalid_argument);
}

// Values of fewer dimensions broadcast to the indices' shape; values that
// cannot are refused by name.
TEST(Indexing, PutAlongAxisBroadcastsValues) {
  array x({10, 30, 20, 60, 50, 40}, {2, 3});
  array idx({0, 2, 1, 0}, {2, 2});
  expect_values(put_along_axis(x, idx, array(7.0f), 1), {7, 30, 7, 7, 7, 40});
  // The values broadcast to [[-1, -2], [-1, -2]], and row 1's indices [1, 0] send -1 to column 1
  // and -2 to column 0.
  expect_values(put_along_axis(x, idx, array({-1.0f, -2.0f}, {2}), 1), {-1, 30, -2, -2, -1, 40});
  expect_values(put_along_axis(x, array({1}, {1, 1}), array({-5.0f}, {1}), 0), {10, 30, 20, -5, -5, -5});
  try {
    put_along_axis(x, idx, array({1.0f, 2.0f, 3.0f}, {3}), 1);
    FAIL() << "values of the wrong shape were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("[put_along_axis]"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(2,2)"), std::string::npos) << e.what();
  }
  EXPECT_THROW(put_along_axis(x, idx, zeros({1, 2, 2}), 1), std::invalid_argument);
}

TEST(Indexing, ScatterAndDuplicates) {
  array base = zeros({5});
  array idx({1, 3, 1, 1}, {4});
  array upd = reshape(array({1.0f, 2.0f, 3.0f, 4.0f}, {4}), {4, 1});
  // Index 1 appears three times and collects 1 + 3 + 4 = 8. Each update carries a trailing slice
  // axis of size 1.
  expect_values(scatter_add(base, idx, upd, 0), {0, 8, 0, 2, 0});
  // Plain scatter: the last write wins.
  expect_values(scatter(base, idx, upd, 0), {0, 4, 0, 2, 0});
  expect_values(scatter_max(base, {idx}, upd, {0}), {0, 4, 0, 2, 0});
  // Row slices into a matrix: updates [2 indices, 1, 3].
  array m = zeros({3, 3}, int32);
  array rows = scatter_add(m, array({2, 2}, {2}), ones({2, 1, 3}, int32), 0);
  expect_values(rows, {0, 0, 0, 0, 0, 0, 2, 2, 2});
  // Two index arrays address single elements.
  array pts = scatter(m, {array({0, 2}, {2}), array({1, 0}, {2})}, full({2, 1, 1}, 7, int32), {0, 1});
  expect_values(pts, {0, 7, 0, 0, 0, 0, 7, 0, 0});
  EXPECT_THROW(scatter_add(base, array({5}, {1}), ones({1, 1}), 0), std::invalid_argument);
  EXPECT_THROW(scatter_add(base, idx, ones({4}), 0), std::invalid_argument);
}

TEST(Indexing, GatherSlices) {
  array x = reshape(arange(0, 12), {3, 4});
  array g = gather(x, array({2, 0}, {2}), 0, {1, 4});
  ASSERT_EQ(g.shape(), (Shape{2, 1, 4}));
  expect_values(g, {8, 9, 10, 11, 0, 1, 2, 3});
  // A 2x2 block starting at (1, 2) covers the values 6, 7, 10, 11.
  array h = gather(x, {array({1}, {1}), array({2}, {1})}, {0, 1}, {2, 2});
  expect_values(h, {6, 7, 10, 11});
  // A two-row slice that starts at row 2 runs past the three rows.
  EXPECT_THROW(gather(x, {array({2}, {1}), array({2}, {1})}, {0, 1}, {2, 2}), std::invalid_argument);
}

}  // namespace
