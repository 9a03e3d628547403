#pragma once
// Helpers shared by the array tests.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/Array/ops.h"

namespace mx::test {

inline std::vector<double> values(const array& a) {
  array f = contiguous(astype(a, float64));
  return std::vector<double>(f.data<double>(), f.data<double>() + f.size());
}

// Relative tolerance tol * max(1, |want|); nan and inf must match exactly.
inline void expect_values(const array& a, const std::vector<double>& want, double tol = 0) {
  auto got = values(a);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
    } else if (std::isinf(want[i])) {
      EXPECT_EQ(got[i], want[i]) << "element " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << "element " << i;
    }
  }
}

}  // namespace mx::test
