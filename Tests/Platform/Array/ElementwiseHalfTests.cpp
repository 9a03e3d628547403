// float16/bfloat16 element-wise ops run in float blocks: at every
// instruction-set level they give exactly the float32 result rounded once,
// for every operand layout (whole arrays, scalars, broadcast rows, strided).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/ops.h"

namespace {

using namespace mx;

// Runs fn once at each instruction-set level from 0 up to and including cpu::supportedIsaLevel(),
// with that level active, then puts back the level that was active on entry. A failed ASSERT
// inside fn only returns from fn, so the loop still finishes and the restore still runs.
template <class F>
void forEachIsa(F&& fn) {
  const cpu::IsaLevel before = cpu::activeIsaLevel();
  for (int l = 0; l <= int(cpu::supportedIsaLevel()); ++l) {
    cpu::setActiveIsaLevel(cpu::IsaLevel(l));
    // Every failure message carries the name of the level it happened at.
    SCOPED_TRACE(std::string("isa ") + cpu::isaLevelName(cpu::IsaLevel(l)));
    fn();
  }
  cpu::setActiveIsaLevel(before);
}

// Values of type t: normal spread, with zeros, infinities, nan and (float16) subnormals mixed in.
array halfValues(const Shape& shape, Dtype t, unsigned seed) {
  // A fixed seed gives the same inputs on every run, so a bit mismatch can be reproduced.
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<float> v(shape_size(shape));
  const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 3e-6f, -5e-7f, 65504.0f};
  // Every 37th element, starting at index 5, takes the next special value in turn. For example, i
  // = 5 gets 0.0 and i = 42 gets -0.0. 65504 is the float16 maximum, and 3e-6 and -5e-7 lie below
  // float16's smallest normal.
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 37 == 5 ? special[(i / 37) % 8] : dist(rng);
  // The values are built in float32 and rounded to t once, so the float32 reference sees exactly
  // the half values.
  return astype(array(v.data(), shape), t);
}

// Makes a contiguous copy first, so strided or transposed views come out in logical element order.
// Each element is then read as its raw 2-byte pattern.
std::vector<uint16_t> bits(const array& a) {
  const array c = contiguous(a);
  std::vector<uint16_t> out(c.size());
  std::memcpy(out.data(), c.data<uint16_t>(), out.size() * 2);
  return out;
}

// Compares raw bits rather than values. So a NaN must match NaN, and -0 must differ from +0. Bool
// results, from less and isnan, are compared element by element as bools instead.
void expectSameBits(const array& got, const array& want) {
  ASSERT_EQ(got.dtype(), want.dtype());
  ASSERT_EQ(got.shape(), want.shape());
  if (got.dtype() == bool_) {
    const array g = contiguous(got), w = contiguous(want);
    for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g.data<bool>()[i], w.data<bool>()[i]) << "element " << i;
    return;
  }
  const std::vector<uint16_t> g = bits(got), w = bits(want);
  for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g[i], w[i]) << "element " << i;
}

using Binary = std::function<array(const array&, const array&)>;
using Unary = std::function<array(const array&)>;

// The reference computes in float32 and then rounds to t a single time. Every ISA level must
// reproduce that bit for bit, for every operand shape.
TEST(ElementwiseHalf, BinaryOpsEqualFloat32RoundedOnce) {
  const std::pair<const char*, Binary> ops[] = {
      {"add", [](const array& a, const array& b) { return add(a, b); }},
      {"multiply", [](const array& a, const array& b) { return multiply(a, b); }},
      {"divide", [](const array& a, const array& b) { return divide(a, b); }},
      {"maximum", [](const array& a, const array& b) { return maximum(a, b); }},
      {"power", [](const array& a, const array& b) { return power(a, b); }},
      {"less", [](const array& a, const array& b) { return less(a, b); }},
  };
  // Operand shapes: whole arrays past one block, scalar either side, a broadcast row, a column.
  const std::pair<Shape, Shape> shapes[] = {
      {{3, 1000}, {3, 1000}}, {{1}, {2100}}, {{2100}, {1}}, {{7, 300}, {300}}, {{7, 1}, {7, 300}},
  };
  for (Dtype t : {float16, bfloat16}) {
    for (const auto& [name, op] : ops) {
      for (const auto& [sa, sb] : shapes) {
        SCOPED_TRACE(std::string(name) + (t == float16 ? " float16" : " bfloat16"));
        // Different seeds keep a and b from being equal element by element.
        const array a = halfValues(sa, t, 1), b = halfValues(sb, t, 2);
        array want = op(astype(a, float32), astype(b, float32));
        // Comparison ops already return bool, so only float results are rounded back to t.
        if (want.dtype() == float32) want = astype(want, t);
        forEachIsa([&] { expectSameBits(op(a, b), want); });
      }
    }
    // A strided (transposed) operand takes the row loops.
    const array a = halfValues({40, 50}, t, 3), b = halfValues({50, 40}, t, 4);
    // b is [50, 40], so its transpose matches a's [40, 50]. The reference takes the same strided
    // view in float32.
    const array want = astype(add(astype(a, float32), transpose(astype(b, float32))), t);
    forEachIsa([&] { expectSameBits(add(a, transpose(b)), want); });
  }
}

// Uses one [5, 777] input per type. The odd width leaves a partial last block.
TEST(ElementwiseHalf, UnaryOpsEqualFloat32RoundedOnce) {
  const std::pair<const char*, Unary> ops[] = {
      {"exp", [](const array& a) { return exp(a); }},       {"silu", [](const array& a) { return silu(a); }},
      {"negative", [](const array& a) { return negative(a); }}, {"abs", [](const array& a) { return abs(a); }},
      {"sqrt", [](const array& a) { return sqrt(a); }},     {"isnan", [](const array& a) { return isnan(a); }},
  };
  for (Dtype t : {float16, bfloat16}) {
    const array a = halfValues({5, 777}, t, 5);
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(name) + (t == float16 ? " float16" : " bfloat16"));
      array want = op(astype(a, float32));
      if (want.dtype() == float32) want = astype(want, t);
      forEachIsa([&] {
        expectSameBits(op(a), want);
        // A transposed input must give exactly the transposed reference, which exercises the
        // strided path at each level.
        expectSameBits(op(transpose(a)), transpose(want));
      });
    }
  }
}

}  // namespace
