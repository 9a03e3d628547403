// Two token loops on one model run at the same time: array work on shared
// weights from two threads must give what the same work gives run alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace orvane {
namespace {

struct SharedWeights {
  mx::array hidden;  // [D, D]
  mx::array head;    // [D, V]
};

struct LoopResult {
  std::vector<std::uint32_t> tokens;
  mx::array state;
};

constexpr int kDim = 256;
constexpr int kVocab = 512;
constexpr int kBatch = 128;  // large enough that element-wise work goes to the worker pool

// A stand-in token loop: matmuls on the shared weights, softmax, keyed
// categorical draws and keyless draws from this loop's own random state.
LoopResult runLoop(const SharedWeights& w, std::uint64_t seed, int steps) {
  mx::random::StateScope scope(std::make_shared<mx::random::RandomState>(seed ^ 0x9e3779b97f4a7c15ull));
  mx::array key = mx::random::key(seed);
  auto [first, rest] = mx::random::split(key);
  key = rest;
  mx::array x = mx::random::normal({kBatch, kDim}, mx::float32, first);
  LoopResult out;
  for (int step = 0; step < steps; ++step) {
    const mx::array h = mx::tanh(mx::matmul(x, w.hidden));
    const mx::array logits = mx::matmul(h, w.head);
    const mx::array probs = mx::softmax(logits, -1);
    auto [drawKey, nextKey] = mx::random::split(key);
    key = nextKey;
    const mx::array token = mx::contiguous(mx::astype(mx::random::categorical(logits, -1, drawKey), mx::uint32));
    for (size_t i = 0; i < token.size(); ++i) out.tokens.push_back(token.data<std::uint32_t>()[i]);
    const mx::array noise = mx::random::uniform({kBatch, kDim});  // from the scoped state
    x = mx::add(mx::multiply(h, mx::sum(probs, -1, true)), mx::multiply(noise, mx::array(0.05f)));
  }
  out.state = x;
  return out;
}

TEST(CoreTwoLoops, ConcurrentLoopsOnSharedWeightsMatchSerialRuns) {
  const SharedWeights weights{mx::random::normal({kDim, kDim}, mx::float32, mx::random::key(1)),
                              mx::random::normal({kDim, kVocab}, mx::float32, mx::random::key(2))};
  constexpr int steps = 12;
  const std::vector<std::uint64_t> seeds{11, 22};
  std::vector<LoopResult> serial;
  for (std::uint64_t seed : seeds) serial.push_back(runLoop(weights, seed, steps));
  ASSERT_NE(serial[0].tokens, serial[1].tokens);

  for (int round = 0; round < 3; ++round) {
    std::vector<LoopResult> concurrent(seeds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seeds.size(); ++i)
      threads.emplace_back([&, i] { concurrent[i] = runLoop(weights, seeds[i], steps); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seeds.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", loop " + std::to_string(i));
      EXPECT_EQ(concurrent[i].tokens, serial[i].tokens);
      EXPECT_TRUE(mx::allclose(concurrent[i].state, serial[i].state, 1e-5, 1e-6));
    }
  }
}

}  // namespace
}  // namespace orvane
