/*
 * Checks each optimizer against a hand-written double-precision update rule, then state save and
 * restore, learning-rate schedules, and two small training runs. In the formula test, every
 * StepCase builds a fresh optimizer and a reference lambda. Both advance together over three
 * gradient steps on a three-element float64 parameter. The training runs get loss and gradients
 * from value_and_grad, apply them with the optimizer's update, and expect the loss to fall while
 * frozen parts keep their values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Array/autodiff.h"
#include "Platform/Array/nn/layers.h"
#include "Platform/Array/nn/losses.h"
#include "Platform/Array/optimizers/optimizers.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Tests/Platform/Array/NnTinyLlama.h"
#include "Tests/Platform/Array/TestUtil.h"

namespace mx {
namespace {

using optimizers::Optimizer;

// The reference receives two per-element state slots by reference. They start at zero and carry
// momentum or moment estimates from one step to the next.
struct StepCase {
  const char* name;
  std::function<std::unique_ptr<Optimizer>()> make;
  // Reference: parameter, gradient, step (1-based), state -> new parameter.
  std::function<double(double p, double g, int t, double& s1, double& s2)> reference;
};

TEST(OptimizerTest, StepsMatchTheirFormulas) {
  const double lr = 0.1, b1 = 0.9, b2 = 0.99, eps = 1e-8, wd = 0.05, mom = 0.5;
  const std::vector<StepCase> cases = {
      {"sgd", [&] { return std::make_unique<optimizers::SGD>(float(lr)); },
       [&](double p, double g, int, double&, double&) { return p - lr * g; }},
      {"sgd momentum decay", [&] { return std::make_unique<optimizers::SGD>(float(lr), float(mom), float(wd)); },
       [&](double p, double g, int t, double& v, double&) {
         // Weight decay joins the gradient before momentum, so the decayed gradient builds up in
         // v. With p 1 and g 0.3, g becomes 0.35, v is 0.35 and p becomes 0.965.
         g += wd * p;
         v = t == 1 ? g : mom * v + g;
         return p - lr * v;
       }},
      {"sgd nesterov", [&] { return std::make_unique<optimizers::SGD>(float(lr), float(mom), 0.f, 0.f, true); },
       [&](double p, double g, int t, double& v, double&) {
         v = t == 1 ? g : mom * v + g;
         // Nesterov steps along g + mom * v, using the v just updated. First step with p 1 and g
         // 0.3: v is 0.3, the step is 0.1 * (0.3 + 0.15) and p becomes 0.955.
         return p - lr * (g + mom * v);
       }},
      {"adam", [&] { return std::make_unique<optimizers::Adam>(float(lr), std::pair{float(b1), float(b2)}, float(eps)); },
       [&](double p, double g, int, double& m, double& v) {
         m = b1 * m + (1 - b1) * g;
         v = b2 * v + (1 - b2) * g * g;
         // Without bias correction, the first step has m = 0.1 g and sqrt(v) = 0.1 |g|. The step
         // is therefore about lr times the sign of g: p 1 with g 0.3 goes to 0.9.
         return p - lr * m / (std::sqrt(v) + eps);
       }},
      {"adam bias corrected",
       [&] { return std::make_unique<optimizers::Adam>(float(lr), std::pair{float(b1), float(b2)}, float(eps), true); },
       [&](double p, double g, int t, double& m, double& v) {
         m = b1 * m + (1 - b1) * g;
         v = b2 * v + (1 - b2) * g * g;
         // At t 1 the corrected moments are exactly g and g squared. Every nonzero gradient then
         // also moves the parameter by about lr, and later steps differ from plain Adam.
         return p - lr * (m / (1 - std::pow(b1, t))) / (std::sqrt(v / (1 - std::pow(b2, t))) + eps);
       }},
      {"adamw",
       [&] { return std::make_unique<optimizers::AdamW>(float(lr), std::pair{float(b1), float(b2)}, float(eps), float(wd)); },
       [&](double p, double g, int, double& m, double& v) {
         // Decay is applied to the parameter itself, apart from the moments: each step multiplies
         // it by 1 - 0.1 * 0.05 = 0.995.
         p *= 1 - lr * wd;
         m = b1 * m + (1 - b1) * g;
         v = b2 * v + (1 - b2) * g * g;
         return p - lr * m / (std::sqrt(v) + eps);
       }},
  };
  const std::vector<double> p0 = {1.0, -2.0, 0.5};
  // The third element's gradient changes sign at the last step, which tests how momentum and
  // moments react to a reversal.
  const std::vector<std::vector<double>> grads = {{0.3, -0.1, 2.0}, {-0.2, 0.4, 1.0}, {0.1, 0.1, -3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = c.make();
    std::vector<std::pair<std::string, array>> params = {{"w", array(p0, {3}, float64)}};
    std::vector<double> want = p0, s1(3, 0), s2(3, 0);
    for (int t = 1; t <= 3; ++t) {
      // apply_gradients returns a new parameter list. Assigning it back makes the next step start
      // from the updated values.
      params = opt->apply_gradients({{"w", array(grads[t - 1], {3}, float64)}}, params);
      // The reference gets the same 1-based step number the optimizer is on, and its own state
      // slots for each element.
      for (size_t i = 0; i < 3; ++i) want[i] = c.reference(want[i], grads[t - 1][i], t, s1[i], s2[i]);
      test::expect_values(params[0].second, want, 1e-6);  // hyperparameters are held as float
    }
    // Each call to apply_gradients advances the step count by one.
    EXPECT_EQ(opt->step(), 3);
  }
}

// After a copied state, a second optimizer must make exactly the same update as the first. Wrong
// keys, unknown parameter names and state that does not fit the parameter are all rejected.
TEST(OptimizerTest, StateRoundTripContinuesTheSameWay) {
  optimizers::Adam a(0.05f);
  std::vector<std::pair<std::string, array>> p = {{"w", array({1.0, 2.0})}};
  auto g = std::vector<std::pair<std::string, array>>{{"w", array({0.5, -0.5})}};
  p = a.apply_gradients(g, p);
  optimizers::Adam b(0.05f);
  b.set_state(a.state());
  EXPECT_EQ(b.step(), 1);
  auto pa = a.apply_gradients(g, p);
  auto pb = b.apply_gradients(g, p);
  // Exact equality holds because both optimizers start from identical state and get identical
  // inputs.
  EXPECT_TRUE(array_equal(pa[0].second, pb[0].second));
  EXPECT_EQ(a.state().size(), 3u);  // step, w.m, w.v
  EXPECT_THROW(b.set_state({{"w.bogus", array(1.0)}}), std::invalid_argument);
  EXPECT_THROW(a.apply_gradients({{"missing", array(1.0)}}, p), std::invalid_argument);
  // A saved state that does not fit the parameters is refused, not broadcast.
  optimizers::Adam c(0.05f);
  // The saved moments have one element while "w" has two.
  c.set_state({{"step", array(1, int32)}, {"w.m", array({0.1})}, {"w.v", array({0.1})}});
  EXPECT_THROW(c.apply_gradients(g, p), std::invalid_argument);
  // The step entry must hold a whole number, so 1.5 is refused.
  EXPECT_THROW(c.set_state({{"step", array(1.5)}}), std::invalid_argument);
  // A float32 gradient steps a float16 parameter without changing its type.
  optimizers::SGD sgd(0.5f);
  auto half = sgd.apply_gradients({{"w", array({1.0f})}}, {{"w", astype(array({2.0f}), float16)}});
  EXPECT_EQ(half[0].second.dtype(), float16);
  // 2 - 0.5 * 1 = 1.5 is exact in float16, so no tolerance is needed.
  test::expect_values(half[0].second, {1.5}, 0);
}

TEST(OptimizerTest, Schedules) {
  auto cos = optimizers::cosine_decay(1.0f, 10, 0.1f);
  EXPECT_FLOAT_EQ(cos(0), 1.0f);
  // Halfway through ten steps: 0.1 + 0.9 * (1 + cos(pi/2)) / 2 = 0.55. From step 10 on, the value
  // stays at the floor of 0.1.
  EXPECT_NEAR(cos(5), 0.55f, 1e-6);
  EXPECT_FLOAT_EQ(cos(10), 0.1f);
  EXPECT_FLOAT_EQ(cos(50), 0.1f);
  auto lin = optimizers::linear_schedule(0.0f, 1.0f, 4);
  EXPECT_FLOAT_EQ(lin(1), 0.25f);
  // linear_schedule goes from 0 to 1 over 4 steps, so step 1 gives 0.25. Past the end it holds at
  // 1.
  EXPECT_FLOAT_EQ(lin(9), 1.0f);
  auto warm = optimizers::join_schedules(lin, 4, cos);
  // Before the boundary at 4, the joined schedule follows lin: lin(2) is 0.5.
  EXPECT_FLOAT_EQ(warm(2), 0.5f);
  EXPECT_FLOAT_EQ(warm(4), 1.0f);
  optimizers::SGD sgd(lin);
  // Before any step, the rate is the schedule's value at step 0.
  EXPECT_FLOAT_EQ(sgd.learning_rate(), 0.0f);
}

// A frozen linear map plus a trainable rank-r correction.
class LoraLinear : public nn::Module {
 public:
  // lora_b starts at zero, so at first the correction is zero and the output equals the base map.
  // Freezing base leaves only lora_a and lora_b to receive gradients.
  LoraLinear(int in, int out, int rank) : base(std::make_shared<nn::Linear>(in, out, false)) {
    register_module("base", base);
    lora_a = random::normal({rank, in}, float32, 0.0, 0.1);
    lora_b = zeros({out, rank});
    register_parameter("lora_a", lora_a);
    register_parameter("lora_b", lora_b);
    base->freeze();
  }
  array operator()(const array& x) {
    // x [n, in] times lora_a transposed [in, rank] times lora_b transposed [rank, out] gives a
    // correction of rank at most rank.
    return add((*base)(x), matmul(matmul(x, transpose(lora_a.value())), transpose(lora_b.value())));
  }
  std::shared_ptr<nn::Linear> base;
  nn::Parameter lora_a, lora_b;
};

TEST(OptimizerTest, LoraRegressionLearnsTheLowRankDelta) {
  random::seed(3);
  auto model = std::make_shared<LoraLinear>(6, 4, 2);
  eval(*model);
  // eval makes the initial weights concrete, so this copy holds the values from before training.
  array base_weight = model->base->weight();
  // A 4x1 by 1x6 product makes the target delta rank 1, which the rank-2 adapter can represent.
  array delta = matmul(random::normal({4, 1}), random::normal({1, 6}));
  array x = random::normal({64, 6});
  array y = matmul(x, transpose(add(base_weight, delta)));
  auto loss_fn = [&](nn::Module& m, const std::vector<array>& in) {
    auto& lora = static_cast<LoraLinear&>(m);
    return std::vector<array>{mean(nn::losses::mse_loss(lora(in[0]), in[1]))};
  };
  auto vg = value_and_grad(*model, loss_fn);
  optimizers::Adam opt(0.05f);
  float first = 0, last = 0;
  for (int step = 0; step < 150; ++step) {
    auto [values, grads] = vg(*model, {x, y});
    if (step == 0) {
      first = values[0].item<float>();
      auto keys = grads.flattened();
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_EQ(keys[0].first, "lora_a");
      EXPECT_EQ(keys[1].first, "lora_b");
    }
    last = values[0].item<float>();
    opt.update(*model, grads);
  }
  // The loss must fall below 5% of its starting value in 150 Adam steps.
  EXPECT_LT(last, first * 0.05f) << first << " -> " << last;
  // Only exact equality shows that freezing kept the optimizer away from base.
  EXPECT_TRUE(array_equal(model->base->weight(), base_weight));  // frozen: untouched
}

TEST(OptimizerTest, TinyTransformerLearnsASequence) {
  random::seed(11);
  test::TinyConfig c;
  c.layers = 1;
  c.vocab = 16;
  c.hidden = 16;
  c.intermediate = 32;
  auto model = std::make_shared<test::TinyLlama>(c);
  eval(*model);
  // Once the embeddings are frozen, the gradient tree must not contain them, which is checked on
  // the first step.
  model->model->embed_tokens->freeze();
  array tokens = array({1, 5, 3, 9, 2, 7, 4, 11, 6, 8}, {1, 10}, int32);
  array inputs = slice(tokens, {0, 0}, {1, 9});
  // Inputs are tokens 0..8 and targets tokens 1..9, so the model learns to predict the next token
  // of one fixed sequence.
  array targets = slice(tokens, {0, 1}, {1, 10});
  auto loss_fn = [](nn::Module& m, const std::vector<array>& in) {
    array logits = static_cast<test::TinyLlama&>(m)(in[0]);
    return std::vector<array>{mean(nn::losses::cross_entropy(logits, in[1]))};
  };
  auto vg = value_and_grad(*model, loss_fn);
  // The cosine schedule runs from 3e-2 down to 3e-3 over 50 steps, the same length as the loop.
  optimizers::AdamW opt(optimizers::cosine_decay(3e-2f, 50, 3e-3f));
  float first = 0, last = 0;
  for (int step = 0; step < 50; ++step) {
    auto [values, grads] = vg(*model, {inputs, targets});
    if (step == 0) {
      first = values[0].item<float>();
      for (auto& [key, g] : grads.flattened()) {
        EXPECT_EQ(key.find("embed_tokens"), std::string::npos) << key;
        // Every trainable gradient must be nonzero somewhere, which shows that gradient flows
        // through the whole layer.
        EXPECT_GT(max(abs(g)).item<float>(), 0.0f) << key;
      }
    }
    last = values[0].item<float>();
    opt.update(*model, grads);
  }
  // Fifty steps must at least halve the cross-entropy.
  EXPECT_LT(last, first * 0.5f) << first << " -> " << last;
}

}  // namespace
}  // namespace mx
