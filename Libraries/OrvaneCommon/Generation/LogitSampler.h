#pragma once
// Samplers: from the last position's logits [B, V] to one token id per row
// [B] (uint32). Greedy arg-max, the filtered sampler (top-p, min-p, top-k,
// then temperature) and the plain temperature sampler. Copies of a sampler
// share its random state, so draws through any copy advance the same state.

#include <cstdint>
#include <memory>
#include <optional>

namespace mx {
class array;
namespace random {
class RandomState;
}
}  // namespace mx

namespace orvane {

class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  // logits: [B, V] (or [V]) -> token ids [B] (or a scalar), uint32.
  virtual mx::array sample(const mx::array& logits) const = 0;
};

class ArgMaxSampler final : public LogitSampler {
 public:
  mx::array sample(const mx::array& logits) const override;
};

class TopPSampler final : public LogitSampler {
 public:
  // topP is kept only strictly between 0 and 1, topK only above 0, minP only
  // above 0. No seed: an unseeded random state. Both temperature samplers
  // throw GenerateParametersError unless the temperature is finite and above 0.
  TopPSampler(float temperature, float topP, std::int64_t topK, float minP, std::optional<std::uint64_t> seed);

  float temperature() const { return temp_; }
  std::optional<float> topP() const { return topP_; }
  std::optional<std::int64_t> topK() const { return topK_; }
  std::optional<float> minP() const { return minP_; }
  const std::shared_ptr<mx::random::RandomState>& randomState() const { return randomState_; }

  mx::array sample(const mx::array& logits) const override;

 private:
  float temp_;
  std::optional<float> topP_;
  std::optional<std::int64_t> topK_;
  std::optional<float> minP_;
  std::shared_ptr<mx::random::RandomState> randomState_;
};

class CategoricalSampler final : public LogitSampler {
 public:
  CategoricalSampler(float temperature, std::optional<std::uint64_t> seed);

  float temperature() const { return temp_; }
  const std::shared_ptr<mx::random::RandomState>& randomState() const { return randomState_; }

  mx::array sample(const mx::array& logits) const override;

 private:
  float temp_;
  std::shared_ptr<mx::random::RandomState> randomState_;
};

}  // namespace orvane
