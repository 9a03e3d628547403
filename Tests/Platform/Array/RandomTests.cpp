/*
 * Tests for the random module at two levels. One level is the low-level Threefry block and its
 * word stream, which must give the same words for any window, any thread split and any fill size.
 * The other is the public API: keys, splits, global and scoped states, and the shape, range and
 * moments of each distribution. Statistical checks use fixed keys, so their tolerances are met the
 * same way on every run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Array/Detail/RandomBits.h"
#include "Platform/Array/array.h"
#include "Platform/Array/random.h"

namespace {

using namespace mx;

// Copies any supported dtype into doubles through its typed buffer. An unexpected dtype records a
// failure and leaves that element at zero.
std::vector<double> values(const array& a) {
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    switch (a.dtype().val) {
      case Dtype::Val::float32: out[i] = a.data<float>()[i]; break;
      case Dtype::Val::float64: out[i] = a.data<double>()[i]; break;
      case Dtype::Val::float16: out[i] = float(a.data<float16_t>()[i]); break;
      case Dtype::Val::bfloat16: out[i] = float(a.data<bfloat16_t>()[i]); break;
      case Dtype::Val::uint32: out[i] = a.data<uint32_t>()[i]; break;
      case Dtype::Val::int32: out[i] = a.data<int32_t>()[i]; break;
      case Dtype::Val::int64: out[i] = double(a.data<int64_t>()[i]); break;
      case Dtype::Val::bool_: out[i] = a.data<bool>()[i]; break;
      default: ADD_FAILURE() << "unexpected dtype";
    }
  }
  return out;
}

// Returns the mean and the population variance, which divides by n rather than n - 1.
std::pair<double, double> moments(const std::vector<double>& v) {
  double mean = 0;
  for (double x : v) mean += x;
  mean /= double(v.size());
  double var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  return {mean, var / double(v.size())};
}

TEST(RandomBits, ThreefryKnownAnswersAndStreamSlices) {
  struct Case {
    detail::RandomKey key;
    std::array<uint32_t, 2> counter, want;
  } cases[] = {
      {{0, 0}, {0, 0}, {0x6b200159, 0x99ba4efe}},
      {{0xffffffff, 0xffffffff}, {0xffffffff, 0xffffffff}, {0x1cb996fc, 0xbb002be7}},
      {{0x13198a2e, 0x03707344}, {0x243f6a88, 0x85a308d3}, {0xc4923a9c, 0x483df7a0}},
  };
  // Each case pairs a key and a two-word counter with the expected two-word block.
  for (const auto& c : cases) EXPECT_EQ(detail::threefry2x32(c.key, c.counter), c.want);

  // Any window of the stream equals the same words of the whole stream.
  std::vector<uint32_t> whole(40);
  // Fills words 0 to 39 of the stream for key {1, 2}. Each window below is then drawn on its own:
  // windows with odd starts, a single last word and the full range must match the corresponding
  // slice of this fill.
  detail::randomWords({1, 2}, 0, whole.data(), whole.size());
  for (auto [first, count] : {std::pair<size_t, size_t>{1, 5}, {4, 7}, {3, 1}, {0, 40}, {39, 1}}) {
    std::vector<uint32_t> part(count);
    detail::randomWords({1, 2}, first, part.data(), count);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + long(first))) << first << "+" << count;
  }
}

TEST(Random, KeysSplitAndSeededStreamsRepeat) {
  // The 64-bit seed splits into words: the high half goes to word 0 and the low half to word 1, so
  // this seed gives [5, 7].
  array k = random::key(0x0000000500000007ull);
  ASSERT_EQ(k.dtype(), uint32);
  EXPECT_EQ(k.data<uint32_t>()[0], 5u);
  EXPECT_EQ(k.data<uint32_t>()[1], 7u);
  array keys = random::split(k, 3);
  ASSERT_EQ(keys.shape(), Shape({3, 2}));
  // Only word 0 of a and word 1 of b are checked. They equal flat elements 0 and 3 of the
  // three-way split, which are row 0, word 0 and row 1, word 1.
  auto [a, b] = random::split(k);
  EXPECT_EQ(a.data<uint32_t>()[0], keys.data<uint32_t>()[0]);
  EXPECT_EQ(b.data<uint32_t>()[1], keys.data<uint32_t>()[3]);

  // A key fixes the draw; two states with one seed give one sequence.
  EXPECT_EQ(values(random::uniform({16}, float32, k)), values(random::uniform({16}, float32, k)));
  auto s1 = std::make_shared<random::RandomState>(42);
  auto s2 = std::make_shared<random::RandomState>(42);
  for (int i = 0; i < 3; ++i) {
    // With no key given, normal() draws from the state that with_state installs for the lambda.
    // Each round advances s1 and s2 alike, so all three rounds must agree.
    auto x = random::with_state(s1, [] { return values(random::normal({8})); });
    auto y = random::with_state(s2, [] { return values(random::normal({8})); });
    EXPECT_EQ(x, y);
  }
  // Reseeding the global state replays it; a scope leaves it untouched.
  random::seed(7);
  auto first = values(random::uniform({4}));
  random::seed(7);
  {
    // Draws made under this scope and the nested inner one must not advance the global state.
    // After both scopes close, the next global draw therefore repeats first.
    random::StateScope scope(std::make_shared<random::RandomState>(1));
    random::uniform({4});
    random::StateScope inner(std::make_shared<random::RandomState>(2));
    random::uniform({4});
  }
  EXPECT_EQ(values(random::uniform({4})), first);

  // The three rejected calls are a key of three words, a non-float dtype for uniform, and a bits
  // width of 3, where width 4 is accepted below.
  EXPECT_THROW(random::uniform({2}, float32, array({1u, 2u, 3u})), std::invalid_argument);
  EXPECT_THROW(random::uniform({2}, int32), std::invalid_argument);
  EXPECT_THROW(random::bits({2}, 3), std::invalid_argument);
}

TEST(Random, StateIsThreadSafe) {
  auto state = std::make_shared<random::RandomState>(3);
  std::vector<std::vector<std::array<uint32_t, 2>>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn)
    threads.emplace_back([&state, &out] {
      // Each thread pushes only into its own vector. Shared access happens only through next_key.
      for (int i = 0; i < 2000; ++i) out.push_back(state->next_key());
    });
  for (auto& t : threads) t.join();
  std::set<std::array<uint32_t, 2>> unique;
  for (const auto& out : drawn) unique.insert(out.begin(), out.end());
  // 4 threads times 2000 draws gives 8000. Any duplicate key would mean two calls returned the
  // same state.
  EXPECT_EQ(unique.size(), 8000u);
}

TEST(Random, LargeFillsMatchTheSerialStream) {
  // Work split across the pool must not change any element.
  array k = random::key(11);
  const size_t n = 300000;
  array drawn = random::bits({int(n)}, 4, k);
  std::vector<uint32_t> serial(n);
  // key(11) is the word pair {0, 11}. Element i of the width-4 draw must equal stream word i.
  detail::randomWords({0, 11}, 0, serial.data(), n);
  EXPECT_TRUE(std::equal(serial.begin(), serial.end(), drawn.data<uint32_t>()));
  EXPECT_EQ(values(random::normal({int(n)}, float32, k)), values(random::normal({int(n)}, float32, k)));
}

TEST(Random, UniformAndNormalMoments) {
  struct Case {
    Dtype dtype;
    double tolerance;
  } cases[] = {{float32, 0.01}, {float64, 0.01}, {float16, 0.015}, {bfloat16, 0.03}};
  array k = random::key(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(dtype_to_string(c.dtype));
    auto u = values(random::uniform(-2.0, 3.0, {200000}, c.dtype, k));
    auto [mean, var] = moments(u);
    EXPECT_NEAR(mean, 0.5, c.tolerance);
    // The variance of a uniform on [-2, 3) is 5^2 / 12 = 25/12, about 2.083. For float32 the
    // allowed error is 2.083 * 3 * 0.01, about 0.0625.
    EXPECT_NEAR(var, 25.0 / 12.0, 25.0 / 12.0 * 3 * c.tolerance);
    EXPECT_GE(*std::min_element(u.begin(), u.end()), -2.0);
    EXPECT_LT(*std::max_element(u.begin(), u.end()), 3.0);
    // [0, 1) stays below 1 even where rounding to the type would reach it.
    auto unit = values(random::uniform({100000}, c.dtype, k));
    EXPECT_LT(*std::max_element(unit.begin(), unit.end()), 1.0);

    auto z = values(random::normal({200000}, c.dtype, 1.5, 2.0, k));
    std::tie(mean, var) = moments(z);
    EXPECT_NEAR(mean, 1.5, 2 * c.tolerance);
    EXPECT_NEAR(std::sqrt(var), 2.0, 2 * c.tolerance);
    double beyond = 0;
    // With a standard deviation of 2, |x - 1.5| > 4 is beyond two standard deviations.
    for (double x : z) beyond += std::abs(x - 1.5) > 4.0;
    EXPECT_NEAR(beyond / double(z.size()), 0.0455, 0.003);  // P(|Z| > 2)
  }
  auto g = values(random::gumbel({200000}, float32, k));
  auto [gm, gv] = moments(g);
  // A standard Gumbel has mean equal to the Euler–Mascheroni constant and variance pi^2 / 6, about
  // 1.645.
  EXPECT_NEAR(gm, 0.5772156649, 0.01);
  EXPECT_NEAR(gv, M_PI * M_PI / 6, 0.03);

  auto r = values(random::randint(-3, 4, {70000}, int32, k));
  std::vector<int> counts(7);
  for (double x : r) {
    ASSERT_GE(x, -3);
    ASSERT_LT(x, 4);
    // The range [-3, 4) has 7 values, and x + 3 maps -3..3 to bins 0..6. That gives 70000 / 7 =
    // 10000 expected per bin.
    ++counts[size_t(x + 3)];
  }
  for (int c : counts) EXPECT_NEAR(c, 10000, 400);
  auto b = values(random::bernoulli(0.3, {100000}, k));
  EXPECT_NEAR(moments(b).first, 0.3, 0.006);
}

TEST(Random, CategoricalMatchesSoftmax) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> logits = {1.0f, 2.0f, 0.5f, -inf, 3.0f};
  std::vector<double> p(logits.size());
  double total = 0;
  // exp(-inf) is 0, so class 3 gets zero probability and must never be drawn. That is why its
  // frequency is compared exactly.
  for (size_t i = 0; i < logits.size(); ++i) total += p[i] = std::exp(double(logits[i]));
  for (double& x : p) x /= total;

  array l(logits.data(), {1, int(logits.size())});
  array k = random::key(9);
  const int samples = 200000;
  array drawn = random::categorical(l, -1, samples, k);
  // Leading axes are kept, and the sample count replaces the class axis.
  ASSERT_EQ(drawn.shape(), Shape({1, samples}));
  ASSERT_EQ(drawn.dtype(), uint32);
  std::vector<double> freq(logits.size());
  for (int i = 0; i < samples; ++i) freq[drawn.data<uint32_t>()[i]] += 1.0 / samples;
  for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(freq[i], p[i], 0.005) << i;
  EXPECT_EQ(freq[3], 0.0);
  // Seeded draws repeat, from a key and from a seeded state.
  EXPECT_EQ(values(random::categorical(l, -1, 50, k)), values(random::categorical(l, -1, 50, k)));
  auto s1 = std::make_shared<random::RandomState>(4);
  auto s2 = std::make_shared<random::RandomState>(4);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(random::with_state(s1, [&] { return values(random::categorical(l)); }),
              random::with_state(s2, [&] { return values(random::categorical(l)); }));

  // bfloat16 logits along axis 0 of a transposed layout, one draw per row.
  // Rows: a certain class, an all -inf row, and two +inf classes sharing the mass.
  const float rows[3][4] = {{-inf, 0.0f, -inf, -inf}, {-inf, -inf, -inf, -inf}, {inf, 1.0f, inf, 0.0f}};
  array table = array::empty({4, 3}, bfloat16);  // column r holds row r
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) table.data<bfloat16_t>()[c * 3 + r] = bfloat16_t(rows[r][c]);
  std::vector<double> inf0(2);
  for (uint64_t seed = 0; seed < 400; ++seed) {
    array one = random::categorical(table, 0, random::key(seed));
    ASSERT_EQ(one.shape(), Shape({3}));
    EXPECT_EQ(one.data<uint32_t>()[0], 1u);
    EXPECT_EQ(one.data<uint32_t>()[1], 0u);
    uint32_t third = one.data<uint32_t>()[2];
    ASSERT_TRUE(third == 0 || third == 2) << third;
    // third / 2 maps class 0 to bin 0 and class 2 to bin 1. Over 400 seeds, each +inf class should
    // win about half the time.
    inf0[third / 2] += 1;
  }
  EXPECT_NEAR(inf0[0] / 400, 0.5, 0.1);

  // The rejected calls are a class axis of length 0, axis 2 on a 2-D array, and zero samples.
  EXPECT_THROW(random::categorical(array::empty({2, 0}, float32)), std::invalid_argument);
  EXPECT_THROW(random::categorical(l, 2), std::invalid_argument);
  EXPECT_THROW(random::categorical(l, -1, 0), std::invalid_argument);
}

TEST(Random, CategoricalOverALargeVocabulary) {
  // 20000 classes span several summation chunks; a few strong logits sit in
  // different chunks, the rest share what is left.
  const int classes = 20000;
  std::vector<float> logits(classes, -2.0f);
  const std::pair<int, float> strong[] = {{3, 6.0f}, {9000, 7.0f}, {19999, 6.5f}};
  for (auto [i, v] : strong) logits[size_t(i)] = v;
  double total = 0;
  // total is about 19997 * e^-2 + e^6 + e^7 + e^6.5, roughly 2706 + 403 + 1097 + 665 = 4871. That
  // puts class 9000 near 0.225, class 19999 near 0.137, class 3 near 0.083, and the rest near
  // 0.556.
  for (float v : logits) total += std::exp(double(v));

  const int samples = 100000;
  array drawn = random::categorical(array(logits.data(), {classes}), 0, samples, random::key(21));
  ASSERT_EQ(drawn.shape(), Shape({samples}));
  std::vector<double> freq(4);
  for (int s = 0; s < samples; ++s) {
    const uint32_t id = drawn.data<uint32_t>()[s];
    ASSERT_LT(id, uint32_t(classes));
    freq[id == 3 ? 0 : id == 9000 ? 1 : id == 19999 ? 2 : 3] += 1.0 / samples;
  }
  double rest = 1.0;
  for (size_t k = 0; k < 3; ++k) {
    const double p = std::exp(double(strong[k].second)) / total;
    rest -= p;
    EXPECT_NEAR(freq[k], p, 0.006) << strong[k].first;
  }
  EXPECT_NEAR(freq[3], rest, 0.006);
}

}  // namespace
