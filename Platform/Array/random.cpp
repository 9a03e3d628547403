/*
 * Draws random arrays on the CPU from a two-word key that is either passed in or taken from the
 * current RandomState. Each draw function checks its arguments, resolves one key, allocates an
 * uninitialised output and hands the key, the buffer and the element count to a cpu kernel that
 * fills it. The current state is a thread-local override installed by StateScope, else a
 * process-wide state built on first use. A RandomState advances by splitting its key under a
 * mutex, so every keyless draw consumes one fresh key.
 */
#include "Platform/Array/random.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/RandomKernels.h"
#include "Platform/Array/Detail/RandomBits.h"
#include "Platform/Array/Detail/layout.h"

namespace mx::random {

namespace {

uint64_t entropySeed() {
  std::random_device device;
  // Two 32-bit draws from the device fill the high and low halves; the clock count is then mixed
  // in by XOR.
  const uint64_t hardware = (uint64_t(device()) << 32) ^ device();
  const uint64_t clock = uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  return hardware ^ (clock * 0x9E3779B97F4A7C15ull);
}

// Null unless a StateScope is alive on this thread; each thread starts without an override.
thread_local std::shared_ptr<RandomState> scopedState;

// Builds a fresh contiguous uint32 [2] array holding the two key words.
array keyArray(detail::RandomKey key) {
  array out = array::empty({2}, uint32);
  out.data<uint32_t>()[0] = key[0];
  out.data<uint32_t>()[1] = key[1];
  return out;
}

// Accepts only a valid one-dimensional uint32 array of length 2, and the error names op, the bad
// shape and the dtype.
detail::RandomKey readKey(const array& key, const char* op) {
  if (!key.valid() || key.dtype() != uint32 || key.ndim() != 1 || key.shape(0) != 2)
    throw std::invalid_argument(std::string("[") + op +
                                "] Expected a key of shape [2] and dtype uint32, got " +
                                (key.valid() ? "shape " + detail::shape_string(key.shape()) + " and dtype " +
                                                   std::string(dtype_to_string(key.dtype()))
                                             : std::string("an empty array")) +
                                ".");
  const uint32_t* p = key.data<uint32_t>();
  // The second word is found through the axis stride rather than at offset 1.
  return {p[0], p[1 * key.strides(0)]};
}

// An explicit key leaves the current state untouched; only keyless calls advance it.
detail::RandomKey resolveKey(const std::optional<array>& key, const char* op) {
  if (key) return readKey(*key, op);
  return current_state()->next_key();
}

void checkFloating(Dtype dtype, const char* op) {
  if (!is_floating_point(dtype))
    throw std::invalid_argument(std::string("[") + op + "] Expected a floating point dtype, got " +
                                std::string(dtype_to_string(dtype)) + ".");
}

}  // namespace

RandomState::RandomState() : RandomState(entropySeed()) {}

RandomState::RandomState(uint64_t seed) : key_(detail::keyFromSeed(seed)) {}

void RandomState::seed(uint64_t seed) {
  std::lock_guard lock(mutex_);
  key_ = detail::keyFromSeed(seed);
}

// The lock makes the split and the update one step, so concurrent callers each get a different
// key. The kept half becomes the next key, and the returned half is never reused by this state.
std::array<uint32_t, 2> RandomState::next_key() {
  detail::RandomKey parts[2];
  std::lock_guard lock(mutex_);
  detail::splitKey(key_, parts, 2);
  key_ = parts[0];
  return parts[1];
}

array RandomState::next() { return keyArray(next_key()); }

const std::shared_ptr<RandomState>& global_state() {
  // Function-local static, so it is built once on the first call even when several threads race.
  static const std::shared_ptr<RandomState> state = std::make_shared<RandomState>();
  return state;
}

std::shared_ptr<RandomState> current_state() {
  if (scopedState) return scopedState;
  return global_state();
}

// previous_ holds the outer scope's state so the destructor can put it back, which lets scopes
// nest and unwind in reverse order.
StateScope::StateScope(std::shared_ptr<RandomState> state) : previous_(std::move(scopedState)) {
  if (!state) throw std::invalid_argument("[random::StateScope] The random state is null.");
  scopedState = std::move(state);
}

StateScope::~StateScope() { scopedState = std::move(previous_); }

void seed(uint64_t seed) { current_state()->seed(seed); }

array key(uint64_t seed) { return keyArray(detail::keyFromSeed(seed)); }

// All num keys come from one split of key, so the same key and num always give the same rows; num
// 0 gives a [0, 2] array.
array split(const array& key, int num, StreamOrDevice) {
  if (num < 0) throw std::invalid_argument("[random::split] The number of keys must not be negative.");
  const auto k = readKey(key, "random::split");
  array out = array::empty({num, 2}, uint32);
  std::vector<detail::RandomKey> keys(static_cast<size_t>(num));
  detail::splitKey(k, keys.data(), keys.size());
  uint32_t* dst = out.data<uint32_t>();
  for (size_t i = 0; i < keys.size(); ++i) {
    dst[2 * i] = keys[i][0];
    dst[2 * i + 1] = keys[i][1];
  }
  return out;
}

// Uses the same two-way split as RandomState::next_key, so first is the half a state keeps and
// second is the half it hands out.
std::pair<array, array> split(const array& key, StreamOrDevice) {
  const auto k = readKey(key, "random::split");
  detail::RandomKey parts[2];
  detail::splitKey(k, parts, 2);
  return {keyArray(parts[0]), keyArray(parts[1])};
}

array bits(const Shape& shape, int width, const std::optional<array>& key, StreamOrDevice) {
  // bool_ marks an unsupported width, for example 3, which the next check rejects.
  Dtype dtype = width == 1 ? uint8 : width == 2 ? uint16 : width == 4 ? uint32 : bool_;
  if (dtype == bool_)
    throw std::invalid_argument("[random::bits] Width must be 1, 2 or 4 bytes, got " + std::to_string(width) + ".");
  const auto k = resolveKey(key, "random::bits");
  array out = array::empty(shape, dtype);
  // The kernel fills whole bytes: shape [3] with width 2 gets 6 bytes.
  cpu::randomBytes(k, out.data<void>(), out.nbytes());
  return out;
}

array uniform(double low, double high, const Shape& shape, Dtype dtype, const std::optional<array>& key,
              StreamOrDevice) {
  // Checks run before resolveKey, so a rejected call does not consume a key from the current
  // state.
  checkFloating(dtype, "random::uniform");
  const auto k = resolveKey(key, "random::uniform");
  array out = array::empty(shape, dtype);
  cpu::randomUniform(k, low, high, dtype, out.data<void>(), out.size());
  return out;
}

array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  return uniform(0.0, 1.0, shape, dtype, key, s);
}

array normal(const Shape& shape, Dtype dtype, double loc, double scale, const std::optional<array>& key,
             StreamOrDevice) {
  checkFloating(dtype, "random::normal");
  const auto k = resolveKey(key, "random::normal");
  array out = array::empty(shape, dtype);
  cpu::randomNormal(k, loc, scale, dtype, out.data<void>(), out.size());
  return out;
}

array normal(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  return normal(shape, dtype, 0.0, 1.0, key, s);
}

array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype, const std::optional<array>& key,
              StreamOrDevice) {
  // bool_ is rejected along with every non-integer dtype.
  if (!issubdtype(dtype, integer) || dtype == bool_)
    throw std::invalid_argument("[random::randint] Expected an integer dtype, got " +
                                std::string(dtype_to_string(dtype)) + ".");
  // low equal to high would be an empty range and is rejected.
  if (!(low < high))
    throw std::invalid_argument("[random::randint] Expected low < high, got [" + std::to_string(low) + ", " +
                                std::to_string(high) + ").");
  const auto k = resolveKey(key, "random::randint");
  array out = array::empty(shape, dtype);
  cpu::randomInt(k, low, high, dtype, out.data<void>(), out.size());
  return out;
}

array bernoulli(double p, const Shape& shape, const std::optional<array>& key, StreamOrDevice) {
  // p is not checked here and goes straight to the kernel.
  const auto k = resolveKey(key, "random::bernoulli");
  array out = array::empty(shape, bool_);
  cpu::randomBernoulli(k, p, out.data<bool>(), out.size());
  return out;
}

array gumbel(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice) {
  checkFloating(dtype, "random::gumbel");
  const auto k = resolveKey(key, "random::gumbel");
  array out = array::empty(shape, dtype);
  cpu::randomGumbel(k, dtype, out.data<void>(), out.size());
  return out;
}

array categorical(const array& logits, int axis, int num_samples, const std::optional<array>& key,
                  StreamOrDevice) {
  if (!logits.valid()) throw std::invalid_argument("[random::categorical] The logits are an empty array.");
  if (logits.ndim() == 0)
    throw std::invalid_argument("[random::categorical] The logits must have at least one dimension.");
  if (logits.dtype() == complex64)
    throw std::invalid_argument("[random::categorical] Complex logits are not supported.");
  if (num_samples < 1)
    throw std::invalid_argument("[random::categorical] The number of samples must be positive, got " +
                                std::to_string(num_samples) + ".");
  // A negative axis counts from the end: for logits [4, 10], axis -1 becomes 1.
  const int ax = detail::normalize_axis(axis, logits.ndim(), "random::categorical");
  // Only the sampled axis must be non-empty; other axes of length zero give an empty result.
  if (logits.shape(ax) == 0)
    throw std::invalid_argument("[random::categorical] Cannot draw from zero categories along axis " +
                                std::to_string(axis) + " of shape " + detail::shape_string(logits.shape()) +
                                ".");
  const auto k = resolveKey(key, "random::categorical");
  // The output drops the sampled axis and appends the samples: logits [4, 10], axis 1 and 3
  // samples give [4, 3].
  Shape outShape;
  for (int d = 0; d < logits.ndim(); ++d)
    if (d != ax) outShape.push_back(logits.shape(d));
  outShape.push_back(num_samples);
  array out = array::empty(outShape, uint32);
  cpu::categoricalSample(k, logits, ax, num_samples, out.data<uint32_t>());
  return out;
}

array categorical(const array& logits, int axis, const std::optional<array>& key, StreamOrDevice s) {
  // Draws one sample per row, then drops the trailing length-1 axis with a view: [4, 10] gives [4,
  // 1] and then [4]. Row-major strides stay valid because the dropped axis had length 1.
  array drawn = categorical(logits, axis, 1, key, s);
  Shape shape(drawn.shape().begin(), drawn.shape().end() - 1);
  return array::view(drawn, shape, row_major_strides(shape), 0);
}

}  // namespace mx::random
