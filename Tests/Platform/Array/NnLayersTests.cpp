/*
 * Compares the nn layers with straightforward double-precision loops and with compositions of
 * basic ops. Each test seeds the random generator, so inputs and initial weights are fixed.
 * Covered are the LSTM recurrence, BatchNorm's batch and running statistics, the RMS, layer, group
 * and instance norms, RoPE in both pairings with integer and per-row offsets, Dropout scaling,
 * multi-head attention with a causal mask, Sequential naming with the activation functions, and
 * the compile cache and custom functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "Platform/Array/compile.h"
#include "Platform/Array/nn/layers.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Tests/Platform/Array/TestUtil.h"

namespace mx::test {
namespace {

// The logistic function, used as the reference for the sigmoid gates and for silu and glu.
double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(NnLayers, LSTMMatchesPlainLoop) {
  random::seed(7);
  const int B = 2, L = 5, In = 3, H = 4;
  auto lstm = std::make_shared<nn::LSTM>(In, H);
  const array x = random::normal({B, L, In});
  // The LSTM returns the hidden and cell states for every time step, not just the last one.
  const auto [hs, cs] = (*lstm)(x);
  ASSERT_EQ(hs.shape(), (Shape{B, L, H}));
  ASSERT_EQ(cs.shape(), (Shape{B, L, H}));
  const auto p = lstm->parameters();
  // The loop below reads Wx as [4H, In], Wh as [4H, H] and bias as 4H values, row-major.
  const auto Wx = values(*p.find("Wx")->as_value()), Wh = values(*p.find("Wh")->as_value()),
             bias = values(*p.find("bias")->as_value()), xs = values(x);
  std::vector<double> want_h, want_c;
  std::vector<double> got_h = values(hs), got_c = values(cs);
  for (int b = 0; b < B; ++b) {
    // Both states start at zero for each batch row when none are passed.
    std::vector<double> h(H, 0.0), c(H, 0.0);
    for (int t = 0; t < L; ++t) {
      std::vector<double> z(4 * H);
      for (int r = 0; r < 4 * H; ++r) {
        double acc = bias[r];
        for (int k = 0; k < In; ++k) acc += Wx[r * In + k] * xs[(b * L + t) * In + k];
        for (int k = 0; k < H; ++k) acc += Wh[r * H + k] * h[k];
        z[r] = acc;
      }
      for (int j = 0; j < H; ++j) {
        // The gate rows come in blocks of H: input, forget, candidate (tanh) and output. For
        // example, the forget gate of unit j is row H + j.
        const double i = sigm(z[j]), f = sigm(z[H + j]), g = std::tanh(z[2 * H + j]), o = sigm(z[3 * H + j]);
        c[j] = f * c[j] + i * g;
        h[j] = o * std::tanh(c[j]);
        EXPECT_NEAR(got_h[(b * L + t) * H + j], h[j], 1e-5);
        EXPECT_NEAR(got_c[(b * L + t) * H + j], c[j], 1e-5);
      }
    }
  }
  // Unbatched input and given initial states.
  const auto [h2, c2] = (*lstm)(random::normal({L, In}), zeros({H}), zeros({H}));
  EXPECT_EQ(h2.shape(), (Shape{L, H}));
  // The input feature size In + 1 does not match Wx's In columns.
  EXPECT_THROW((*lstm)(zeros({B, L, In + 1})), std::invalid_argument);
}

TEST(NnLayers, BatchNormTrainingAndEval) {
  // The arguments are 3 features, eps 1e-5 and momentum 0.1 for the running statistics.
  auto bn = std::make_shared<nn::BatchNorm>(3, 1e-5f, 0.1f);
  // Only the scale and shift are trainable; the running mean and variance are the other two
  // parameters.
  EXPECT_EQ(bn->trainable_parameters().flattened().size(), 2u);  // running statistics are not trained
  EXPECT_EQ(bn->parameters().flattened().size(), 4u);
  const array x = array({1.f, 10.f, -1.f, 3.f, 20.f, 1.f, 5.f, 30.f, 3.f, 7.f, 40.f, 5.f}, {4, 3});
  // A new layer is in training mode, so it normalises with batch statistics and updates its
  // running ones.
  const array y = (*bn)(x);
  // Batch statistics: mean (4, 25, 2), variance (5, 125, 5)
  expect_values(slice(y, {0, 0}, {1, 3}), {-3 / std::sqrt(5 + 1e-5), -15 / std::sqrt(125 + 1e-5), -3 / std::sqrt(5 + 1e-5)},
                1e-5);
  // Column 0 is 1, 3, 5, 7, with mean 4 and biased variance (9+1+1+9)/4 = 5. A running mean
  // starting at 0 becomes 0.1*4 = 0.4, and a running variance starting at 1 becomes 0.9 + 0.1*5 =
  // 1.4.
  expect_values(*bn->running_mean(), {0.4, 2.5, 0.2}, 1e-6);
  expect_values(*bn->running_var(), {0.9 + 0.5, 0.9 + 12.5, 0.9 + 0.5}, 1e-5);
  // In eval mode the stored statistics are used: (1 - 0.4)/sqrt(1.4 + eps) for entry (0, 0).
  bn->train(false);
  const array z = (*bn)(x);
  expect_values(slice(z, {0, 0}, {1, 3}),
                {(1 - 0.4) / std::sqrt(1.4 + 1e-5), (10 - 2.5) / std::sqrt(13.4 + 1e-5), (-1 - 0.2) / std::sqrt(1.4 + 1e-5)},
                1e-5);
  expect_values(*bn->running_mean(), {0.4, 2.5, 0.2}, 1e-6);  // eval leaves them alone
}

// Normalises `x` (row-major [rows, n]) per row in double precision.
std::vector<double> normalize_rows(const std::vector<double>& x, size_t n, double eps, bool rms) {
  // Rows are normalised with no scale or shift, so the layer comparisons hold only while those
  // parameters leave values unchanged. With rms the mean is taken as 0, so the divisor is the root
  // mean square.
  std::vector<double> out(x.size());
  for (size_t r = 0; r < x.size() / n; ++r) {
    double mu = 0, sq = 0;
    for (size_t i = 0; i < n; ++i) mu += x[r * n + i];
    mu = rms ? 0 : mu / n;
    for (size_t i = 0; i < n; ++i) sq += (x[r * n + i] - mu) * (x[r * n + i] - mu);
    const double inv = 1.0 / std::sqrt(sq / n + eps);
    for (size_t i = 0; i < n; ++i) out[r * n + i] = (x[r * n + i] - mu) * inv;
  }
  return out;
}

TEST(NnLayers, NormsMatchDoubleReference) {
  random::seed(3);
  const array x = random::normal({2, 3, 8}, float32, 1.0, 2.0);
  const auto xs = values(x);
  expect_values((*std::make_shared<nn::RMSNorm>(8))(x), normalize_rows(xs, 8, 1e-5, true), 1e-5);
  expect_values((*std::make_shared<nn::LayerNorm>(8))(x), normalize_rows(xs, 8, 1e-5, false), 1e-5);
  expect_values((*std::make_shared<nn::LayerNorm>(8, 1e-5f, false))(x), normalize_rows(xs, 8, 1e-5, false), 1e-5);

  // GroupNorm with 2 groups of the 8 channels, statistics over the 3 positions too.
  for (bool pytorch : {true, false}) {
    // The last flag selects the grouping. When true, each group is a contiguous block of 4
    // channels (c/4 == g); when false, channels are interleaved (c%2 == g). Each group has 4
    // channels over 3 positions, hence the division by 12.
    auto gn = std::make_shared<nn::GroupNorm>(2, 8, 1e-5f, true, pytorch);
    const auto got = values((*gn)(x));
    for (int b = 0; b < 2; ++b)
      for (int g = 0; g < 2; ++g) {
        auto member = [&](int c) { return pytorch ? c / 4 == g : c % 2 == g; };
        double mu = 0, sq = 0;
        for (int t = 0; t < 3; ++t)
          for (int c = 0; c < 8; ++c)
            if (member(c)) mu += xs[(b * 3 + t) * 8 + c] / 12.0;
        for (int t = 0; t < 3; ++t)
          for (int c = 0; c < 8; ++c)
            if (member(c)) sq += std::pow(xs[(b * 3 + t) * 8 + c] - mu, 2) / 12.0;
        for (int t = 0; t < 3; ++t)
          for (int c = 0; c < 8; ++c)
            if (member(c)) {
              EXPECT_NEAR(got[(b * 3 + t) * 8 + c], (xs[(b * 3 + t) * 8 + c] - mu) / std::sqrt(sq + 1e-5), 1e-4);
            }
      }
  }
  // InstanceNorm: per batch row and channel over the positions.
  const auto in = values((*std::make_shared<nn::InstanceNorm>(8))(x));
  // InstanceNorm gives each (batch row, channel) pair its own mean and variance over the 3
  // positions.
  for (int b = 0; b < 2; ++b)
    for (int c = 0; c < 8; ++c) {
      double mu = 0, sq = 0;
      for (int t = 0; t < 3; ++t) mu += xs[(b * 3 + t) * 8 + c] / 3.0;
      for (int t = 0; t < 3; ++t) sq += std::pow(xs[(b * 3 + t) * 8 + c] - mu, 2) / 3.0;
      for (int t = 0; t < 3; ++t)
        EXPECT_NEAR(in[(b * 3 + t) * 8 + c], (xs[(b * 3 + t) * 8 + c] - mu) / std::sqrt(sq + 1e-5), 1e-4);
    }
  // The layer expects 8 features but x has 8 in its last axis against a declared 7, which is
  // rejected.
  EXPECT_THROW((*std::make_shared<nn::RMSNorm>(7))(x), std::invalid_argument);
}

TEST(NnLayers, RoPEMatchesReference) {
  random::seed(5);
  const int B = 2, H = 2, T = 3, D = 8, dims = 6;
  const array x = random::normal({B, H, T, D});
  const auto xs = values(x);
  for (bool traditional : {false, true}) {
    // Only the first dims = 6 of the 8 features are rotated, with base 10000 and a position scale
    // of 0.5.
    nn::RoPE rope(dims, traditional, 10000.0f, 0.5f);
    const int offset = 4;
    const auto got = values(rope(x, offset));
    for (int r = 0; r < B * H; ++r)
      for (int t = 0; t < T; ++t) {
        const double* in = &xs[size_t((r * T + t) * D)];
        const double* out = &got[size_t((r * T + t) * D)];
        for (int i = 0; i < dims / 2; ++i) {
          // theta = (t + offset) * scale * base^(-2i/dims). For example, i = 0 at t = 0 gives
          // 4*0.5 = 2 radians.
          const double theta = (t + offset) * 0.5 * std::pow(10000.0, -2.0 * i / dims);
          // The traditional form pairs neighbours (2i, 2i+1). The other form pairs i with i +
          // dims/2, which for dims = 6 gives (0, 3), (1, 4) and (2, 5).
          const int a = traditional ? 2 * i : i, b = traditional ? 2 * i + 1 : i + dims / 2;
          EXPECT_NEAR(out[a], in[a] * std::cos(theta) - in[b] * std::sin(theta), 1e-5);
          EXPECT_NEAR(out[b], in[a] * std::sin(theta) + in[b] * std::cos(theta), 1e-5);
        }
        // Features past dims pass through bit for bit, hence the exact comparison.
        for (int i = dims; i < D; ++i) EXPECT_EQ(out[i], in[i]);
      }
    // Per-row offsets equal the integer form row by row.
    const array per_row = rope(x, array({4, 9}));
    EXPECT_LT(max(abs(slice(per_row, {0, 0, 0, 0}, {1, H, T, D}) - slice(rope(x, 4), {0, 0, 0, 0}, {1, H, T, D}))).item<float>(), 1e-6);
    EXPECT_LT(max(abs(slice(per_row, {1, 0, 0, 0}, {2, H, T, D}) - slice(rope(x, 9), {1, 0, 0, 0}, {2, H, T, D}))).item<float>(), 1e-6);
  }
  // An odd rotated width cannot be split into pairs.
  EXPECT_THROW(nn::RoPE(5), std::invalid_argument);
}

TEST(NnLayers, DropoutOnlyWhileTraining) {
  random::seed(9);
  nn::Dropout dropout(0.25f);
  const array x = ones({4000});
  // A new Dropout is in training mode. Survivors are scaled by 1/(1 - p) = 1/0.75, so the expected
  // sum stays the same.
  const auto kept = values((*std::make_shared<nn::Dropout>(0.25f))(x));
  size_t zeros_n = 0;
  for (double v : kept) {
    if (v == 0) ++zeros_n;
    else EXPECT_NEAR(v, 1 / 0.75, 1e-6);
  }
  // Over 4000 draws the zeroed fraction must lie within 0.03 of p = 0.25.
  EXPECT_NEAR(double(zeros_n) / 4000, 0.25, 0.03);
  auto eval_mode = std::make_shared<nn::Dropout>(0.25f);
  eval_mode->train(false);
  // In eval mode the input array itself comes back, with the same id.
  EXPECT_EQ((*eval_mode)(x).id(), x.id());
  // p = 1 would zero everything and divide by zero in the scaling, so it is rejected.
  EXPECT_THROW(nn::Dropout(1.0f), std::invalid_argument);
}

TEST(NnLayers, MultiHeadAttentionMatchesComposition) {
  random::seed(13);
  // 16 dimensions over 4 heads give a head size of 4, so the score scale 1/sqrt(4) is the 0.5 used
  // below.
  auto mha = std::make_shared<nn::MultiHeadAttention>(16, 4);
  const array x = random::normal({2, 5, 16});
  const array mask = nn::MultiHeadAttention::create_additive_causal_mask(5);
  EXPECT_EQ(mask.shape(), (Shape{5, 5}));
  EXPECT_EQ(mask.dtype(), float32);
  const array got = (*mha)(x, x, x, mask);
  // Per head by hand.
  auto proj = [](nn::Linear& l, const array& v) { return matmul(v, transpose(l.weight())); };
  const array q = proj(*mha->query_proj, x), k = proj(*mha->key_proj, x), v = proj(*mha->value_proj, x);
  std::vector<array> heads;
  for (int h = 0; h < 4; ++h) {
    // Head h takes features h*4 through h*4 + 3 of each projection.
    auto part = [&](const array& a) { return slice(a, {0, 0, h * 4}, {2, 5, h * 4 + 4}); };
    const array s = matmul(part(q), swapaxes(part(k), -1, -2)) * array(0.5f) + mask;
    heads.push_back(matmul(softmax(s, -1), part(v)));
  }
  const array want = proj(*mha->out_proj, concatenate(heads, -1));
  EXPECT_LT(max(abs(got - want)).item<float>(), 1e-5);
  // Row 0 sees only position 0.
  expect_values(slice(mask, {0, 0}, {1, 2}), {0.0, finfo(float32).min});
}

TEST(NnLayers, SequentialIdentityAndActivations) {
  auto seq = std::make_shared<nn::Sequential>(std::vector<std::shared_ptr<nn::UnaryLayer>>{
      std::make_shared<nn::Linear>(4, 6), std::make_shared<nn::ReLU>(), std::make_shared<nn::Identity>(),
      std::make_shared<nn::Linear>(6, 2)});
  // The two Linears contribute a weight and a bias each; ReLU and Identity contribute none. Keys
  // use the list index, so the second Linear is layers.3.
  const auto flat = seq->parameters().flattened();
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_EQ(flat[2].first, "layers.3.weight");
  const array x = random::normal({3, 4});
  EXPECT_EQ((*seq)(x).shape(), (Shape{3, 2}));

  const array a = array({-2.0f, -0.5f, 0.0f, 0.7f, 3.0f});
  const auto xs = values(a);
  struct Case {
    const char* name;
    std::function<array(const array&)> layer;
    std::function<double(double)> want;
  };
  // The references fix elu's alpha at 1 and leaky_relu's slope at 0.01 for the default calls.
  const std::vector<Case> cases = {
      {"relu", nn::relu, [](double v) { return std::max(v, 0.0); }},
      {"silu", nn::silu, [](double v) { return v * sigm(v); }},
      {"gelu", nn::gelu, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {"gelu_approx", nn::gelu_approx,
       [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
      {"softplus", nn::softplus, [](double v) { return std::log1p(std::exp(v)); }},
      {"mish", nn::mish, [](double v) { return v * std::tanh(std::log1p(std::exp(v))); }},
      {"elu", [](const array& v) { return nn::elu(v); }, [](double v) { return v > 0 ? v : std::expm1(v); }},
      {"leaky_relu", [](const array& v) { return nn::leaky_relu(v); }, [](double v) { return v > 0 ? v : 0.01 * v; }},
      {"relu6", nn::relu6, [](double v) { return std::min(std::max(v, 0.0), 6.0); }},
      {"hardswish", nn::hardswish, [](double v) { return v * std::min(std::max(v + 3, 0.0), 6.0) / 6; }},
  };
  for (const auto& c : cases) {
    std::vector<double> want;
    for (double v : xs) want.push_back(c.want(v));
    SCOPED_TRACE(c.name);
    expect_values(c.layer(a), want, 1e-5);
  }
  // glu splits the last axis into halves a = (1, 2) and b = (0, -1) and returns a*sigmoid(b).
  expect_values(nn::glu(array({1.0f, 2.0f, 0.0f, -1.0f})), {1.0 * sigm(0.0), 2.0 * sigm(-1.0)}, 1e-6);
}

std::vector<array> double_it(const std::vector<array>& in) { return {in[0] * array(2.0f)}; }

TEST(NnCompile, CallsThroughAndCachesByIdentity) {
  compile_clear_cache();
  // Compiling the same function twice reuses one cache entry; compiling with the second argument
  // true adds a separate entry.
  auto f = compile(double_it);
  auto g = compile(double_it);
  EXPECT_EQ(compile_cache_size(), 1u);
  compile(double_it, true);
  EXPECT_EQ(compile_cache_size(), 2u);
  expect_values(f({array({1.0f, 2.0f})})[0], {2.0, 4.0});
  expect_values(g({array({3.0f})})[0], {6.0});

  int calls = 0;
  // The counter shows that one call through the compiled closure runs the closure exactly once.
  ArrayFunction closure = [&calls](const std::vector<array>& in) {
    ++calls;
    return std::vector<array>{in[0] + in[1]};
  };
  auto h = compile(closure, true);
  expect_values(h({array({1.0f}), array({2.0f})})[0], {3.0});
  EXPECT_EQ(calls, 1);
  UnaryArrayFunction unary = [](const array& x) { return x * x; };
  expect_values(compile(unary)(array({3.0f})), {9.0});

  // The forward pass is double_it. The given vector-Jacobian product returning zeros is never
  // exercised here; only forward values are checked.
  auto custom = custom_function(double_it, VJPFunction([](const std::vector<array>& primals,
                                                          const std::vector<array>&, const std::vector<array>&) {
                                  return std::vector<array>{zeros_like(primals[0])};
                                }));
  expect_values(custom({array({5.0f})})[0], {10.0});
  expect_values(stop_gradient(array({1.5f})), {1.5});
  // An empty function cannot be compiled.
  EXPECT_THROW(compile(ArrayFunction{}), std::invalid_argument);
  compile_clear_cache();
  EXPECT_EQ(compile_cache_size(), 0u);
}

}  // namespace
}  // namespace mx::test
