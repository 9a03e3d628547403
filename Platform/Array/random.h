#pragma once
// Counter-based random numbers. A key is a uint32 array of shape [2]; every
// draw is a pure function of its key, so a seeded stream gives the same
// numbers on every run and at every thread count. Draws without a key take
// the next key of the current random state: the one made current on this
// thread by a StateScope, else the process-wide state.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx::random {

// A stream of keys, shared by reference; next() is safe from any thread.
class RandomState {
 public:
  // Seeded from the clock and the system's entropy source.
  RandomState();
  explicit RandomState(uint64_t seed);
  RandomState(const RandomState&) = delete;
  RandomState& operator=(const RandomState&) = delete;

  void seed(uint64_t seed);
  // Splits the held key in two: keeps one half, returns the other.
  std::array<uint32_t, 2> next_key();
  // next_key() as a uint32 [2] array.
  array next();

 private:
  std::mutex mutex_;
  std::array<uint32_t, 2> key_;
};

// The process-wide state (seeded from entropy at first use).
const std::shared_ptr<RandomState>& global_state();
// The state draws without a key use on this thread.
std::shared_ptr<RandomState> current_state();

// Makes `state` current on this thread until the scope ends (scopes nest).
class StateScope {
 public:
  explicit StateScope(std::shared_ptr<RandomState> state);
  ~StateScope();
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  std::shared_ptr<RandomState> previous_;
};

// Runs f with `state` current on this thread.
template <class F>
auto with_state(std::shared_ptr<RandomState> state, F&& f) -> decltype(f()) {
  StateScope scope(std::move(state));
  return f();
}

// Reseeds the current state.
void seed(uint64_t seed);
// The key a seed names: [seed >> 32, seed & 0xffffffff] as uint32.
array key(uint64_t seed);
// `num` new keys from `key`, shape [num, 2].
array split(const array& key, int num, StreamOrDevice s = {});
std::pair<array, array> split(const array& key, StreamOrDevice s = {});

// Random bits: width 1, 2 or 4 bytes per element (uint8, uint16, uint32).
array bits(const Shape& shape, int width = 4, const std::optional<array>& key = std::nullopt,
           StreamOrDevice s = {});

// Uniform in [low, high) of a floating dtype (never equal to high).
array uniform(double low, double high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array uniform(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt,
              StreamOrDevice s = {});

// Normal with mean `loc` and standard deviation `scale`, of a floating dtype.
array normal(const Shape& shape, Dtype dtype, double loc, double scale,
             const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array normal(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt,
             StreamOrDevice s = {});

// Integers uniform in [low, high) of an integer dtype.
array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype = int32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});

// Booleans that are true with probability p.
array bernoulli(double p, const Shape& shape, const std::optional<array>& key = std::nullopt,
                StreamOrDevice s = {});

// Standard Gumbel samples, -log(-log(u)).
array gumbel(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt,
             StreamOrDevice s = {});

// Indices (uint32) drawn with probabilities softmax(logits) along `axis`;
// the logits need not be normalised. The result has the logits' shape
// without `axis`; with num_samples, that shape plus a last axis of
// num_samples independent draws. A row whose logits are all -inf or NaN
// draws index 0; +inf logits share all the probability.
array categorical(const array& logits, int axis = -1, const std::optional<array>& key = std::nullopt,
                  StreamOrDevice s = {});
array categorical(const array& logits, int axis, int num_samples,
                  const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});

}  // namespace mx::random
