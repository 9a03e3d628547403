/*
 * Fills arrays on the CPU from the counter-based word stream of detail::randomWords. Element i of
 * a fill always reads the words at i * W, so the values do not depend on how the worker pool cuts
 * the range. forEachElement fetches those words in stack batches of up to 512 elements, and a
 * per-distribution lambda turns each element's words into a value of the dispatched dtype.
 * Categorical sampling gathers each row of logits as float and takes its maximum and exponential
 * sums in fixed chunks of 8192 classes. It then inverts the cumulative sums with one uniform per
 * sample, drawn at word (row * numSamples + s) * 2.
 */
#include "Platform/Array/Cpu/RandomKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace mx::cpu {

namespace {

using detail::RandomKey;

// Grain size handed to parallelFor for the element and word loops: 32768.
constexpr size_t kParallelGrain = size_t(1) << 15;
// The stack buffer in forEachElement is kBlock * W words, which is 4 KB for W = 2.
constexpr size_t kBlock = 512;  // elements per batch of words
constexpr size_t kCategoricalChunk = 8192;

// 2^32, which turns one word into a fraction in [0, 1).
constexpr double k2Pow32 = 4294967296.0;

// [0, 1) from the top 53 bits of two words.
inline double unitFrom64(uint32_t hi, uint32_t lo) {
  // Keeps the top 53 of the 64 bits and scales by 2^-53, so the largest result is (2^53 - 1) /
  // 2^53, strictly below 1.
  return double(((uint64_t(hi) << 32) | lo) >> 11) * 0x1.0p-53;
}

// Calls make(i, words) for every element, words being the w words of element i.
template <size_t W, class Make>
void forEachElement(RandomKey key, size_t n, Make&& make) {
  // Word offsets come from the element index (start * W), not from the piece, so any split of [0,
  // n) reads the same words for each element.
  platform::WorkerPool::shared().parallelFor(n, kParallelGrain, [&](size_t begin, size_t end) {
    uint32_t words[kBlock * W];
    for (size_t start = begin; start < end; start += kBlock) {
      const size_t count = std::min(kBlock, end - start);
      detail::randomWords(key, uint64_t(start) * W, words, count * W);
      for (size_t i = 0; i < count; ++i) make(start + i, words + i * W);
    }
  });
}

// The largest value of T below x.
template <class T>
T nextDown(T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return std::nextafter(v, -std::numeric_limits<T>::infinity());
  } else {
    // Uses 16-bit sign-magnitude bits: a positive value steps down by decrementing its bits, and a
    // negative one by incrementing its magnitude.
    uint16_t b = v.bits;
    if ((b & 0x7fff) == 0) return T::from_bits(0x8001);  // +-0 -> smallest negative
    return T::from_bits((b & 0x8000) ? uint16_t(b + 1) : uint16_t(b - 1));
  }
}

template <class T>
T largestBelow(double high) {
  // T(high) may round up, so it steps down until strictly below high; for float with high 1.0, h
  // goes from 1.0 to 0.99999994.
  T h = T(high);
  while (double(static_cast<double>(h)) >= high) h = nextDown(h);
  return h;
}

template <class T>
double toDouble(T v) {
  // The 16-bit types are widened through float before double.
  if constexpr (std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>)
    return double(float(v));
  else
    return double(v);
}

[[noreturn]] void notFloating(const char* op, Dtype dtype) {
  throw std::invalid_argument(std::string("[") + op + "] Expected a floating point dtype, got " +
                              std::string(dtype_to_string(dtype)) + ".");
}

// Binds T to one of the four floating element types and runs the body, so a return inside the body
// leaves the calling function. Any other dtype throws through notFloating.
#define MX_FLOAT_DISPATCH(DTYPE, OP, T, ...)                          \
  switch ((DTYPE).val) {                                               \
    case Dtype::Val::float32: { using T = float; __VA_ARGS__; break; } \
    case Dtype::Val::float64: { using T = double; __VA_ARGS__; break; } \
    case Dtype::Val::float16: { using T = float16_t; __VA_ARGS__; break; } \
    case Dtype::Val::bfloat16: { using T = bfloat16_t; __VA_ARGS__; break; } \
    default: notFloating(OP, DTYPE);                                   \
  }

// Four floats as a generic compiler vector: plain C++ arithmetic that the
// compiler lowers to the baseline vector unit, no ISA-specific code.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// memcpy avoids assuming the 16-byte alignment of the vector type.
inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// exp(x) for x <= 0 to about 2 ulp: 2^n * e^r with n = round(x / ln 2) and a
// degree-6 Taylor polynomial for |r| <= ln(2) / 2. Below -88, and for NaN,
// the result is exactly 0.
template <class V, class I>
inline V expNonPositive(V x) {
  // A NaN fails the comparison and is also clamped to -88. Any x at or below about -87.68 rounds n
  // to -127, which makes the exponent field 0, so the scale and the result are exactly 0.
  x = x > -88.0f ? x : V{} - 88.0f;
  // Adding and subtracting 1.5 * 2^23 leaves the value rounded to the nearest integer in float.
  const V n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;  // round to nearest
  // ln 2 is split into a short high part and a small correction so that r keeps its precision.
  const V r = (x - n * 0.693145751953125f) - n * 1.428606765330187e-06f;
  // Horner form of the sum of r^k / k! for k from 0 to 6.
  V poly = V{} + 1.0f / 720;
  poly = poly * r + 1.0f / 120;
  poly = poly * r + 1.0f / 24;
  poly = poly * r + 1.0f / 6;
  poly = poly * r + 0.5f;
  poly = poly * r + 1.0f;
  poly = poly * r + 1.0f;
  // 2^n is built by writing n + 127 into the float exponent field.
  I exponent;
  if constexpr (std::is_same_v<V, float>)
    exponent = (static_cast<int32_t>(n) + 127) << 23;
  else
    exponent = (__builtin_convertvector(n, I) + 127) << 23;
  V scale;
  std::memcpy(&scale, &exponent, sizeof scale);
  return poly * scale;
}

// Largest value (NaN ignored; -inf when there is none).
float blockMax(const float* p, size_t n) {
  const float lowest = -std::numeric_limits<float>::infinity();
  // Lanes start at -inf; a NaN compares false and so never replaces a lane.
  Float4 lanes = Float4{} + lowest;
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const Float4 v = load4(p + j);
    lanes = v > lanes ? v : lanes;
  }
  float m = lowest;
  for (; j < n; ++j) m = p[j] > m ? p[j] : m;
  for (int k = 0; k < 4; ++k) m = lanes[k] > m ? lanes[k] : m;
  return m;
}

// p[j] = exp(p[j] - shift) (NaN -> 0) and their sum, in a fixed order:
// blocks of 16 summed in float, the block sums in double.
double blockExpSum(float* p, size_t n, float shift) {
  double sum = 0;
  size_t j = 0;
  // Four vectors of 16 values are added in float, then the lane pairs are added in float and
  // widened to double. Keeping this order fixed keeps the sums reproducible.
  for (; j + 16 <= n; j += 16) {
    Float4 block = Float4{};
    for (size_t k = 0; k < 16; k += 4) {
      const Float4 q = expNonPositive<Float4, Int4>(load4(p + j + k) - shift);
      store4(p + j + k, q);
      block += q;
    }
    sum += double(block[0] + block[1]) + double(block[2] + block[3]);
  }
  // Tail elements are added one at a time in double.
  for (; j < n; ++j) {
    p[j] = expNonPositive<float, int32_t>(p[j] - shift);
    sum += p[j];
  }
  return sum;
}

// Logits of one row as float, gathered through the strides.
template <class T>
void gatherRow(const char* base, int64_t offset, int64_t stride, size_t n, float* out) {
  const T* p = reinterpret_cast<const T*>(base) + offset;
  if constexpr (std::is_same_v<T, float>) {
    // A contiguous float row is copied as is; any other type or stride is converted one element at
    // a time.
    if (stride == 1) {
      std::memcpy(out, p, n * sizeof(float));
      return;
    }
  }
  for (size_t j = 0; j < n; ++j) out[j] = static_cast<float>(p[int64_t(j) * stride]);
}

}  // namespace

// Word i of the stream fills bytes [4i, 4i + 4). The aligned path writes words in parallel pieces
// starting at word begin, while the unaligned path draws and copies one word at a time; both yield
// the same bytes.
void randomBytes(RandomKey key, void* out, size_t nbytes) {
  const size_t whole = nbytes / 4;
  auto* words = static_cast<uint32_t*>(out);
  if (reinterpret_cast<uintptr_t>(out) % alignof(uint32_t) == 0) {
    platform::WorkerPool::shared().parallelFor(whole, kParallelGrain, [&](size_t begin, size_t end) {
      detail::randomWords(key, begin, words + begin, end - begin);
    });
  } else {
    for (size_t i = 0; i < whole; ++i) {
      uint32_t w;
      detail::randomWords(key, i, &w, 1);
      std::memcpy(static_cast<char*>(out) + 4 * i, &w, 4);
    }
  }
  // With nbytes 10, words 0 and 1 fill 8 bytes and the first 2 bytes of word 2 fill the rest.
  if (nbytes % 4) {
    uint32_t last;
    detail::randomWords(key, whole, &last, 1);
    std::memcpy(static_cast<char*>(out) + 4 * whole, &last, nbytes % 4);
  }
}

void randomUniform(RandomKey key, double low, double high, Dtype dtype, void* out, size_t n) {
  MX_FLOAT_DISPATCH(dtype, "random::uniform", T, {
    T* dst = static_cast<T*>(out);
    if (!(low < high)) {
      // Also taken when either bound is NaN, because the comparison is then false.
      std::fill(dst, dst + n, T(low));
      return;
    }
    const double range = high - low;
    const T top = largestBelow<T>(high);
    forEachElement<2>(key, n, [&](size_t i, const uint32_t* w) {
      // u is in [0, 1), and low + range * u is formed in double before rounding to T.
      double u = unitFrom64(w[0], w[1]);
      T v = T(low + range * u);
      // Rounding to the element type may reach `high`: keep the interval half-open.
      dst[i] = toDouble(v) >= high ? top : v;
    });
  });
}

void randomNormal(RandomKey key, double loc, double scale, Dtype dtype, void* out, size_t n) {
  MX_FLOAT_DISPATCH(dtype, "random::normal", T, {
    T* dst = static_cast<T*>(out);
    forEachElement<2>(key, n, [&](size_t i, const uint32_t* w) {
      // w[0] = 0 gives 2^-32, so log never sees 0, and u1 = 1 gives z = 0.
      const double u1 = (double(w[0]) + 1.0) / k2Pow32;  // (0, 1]
      const double u2 = double(w[1]) / k2Pow32;
      // Takes only the cosine branch of Box-Muller: one normal per two words.
      const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
      dst[i] = T(loc + scale * z);
    });
  });
}

void randomGumbel(RandomKey key, Dtype dtype, void* out, size_t n) {
  MX_FLOAT_DISPATCH(dtype, "random::gumbel", T, {
    T* dst = static_cast<T*>(out);
    forEachElement<1>(key, n, [&](size_t i, const uint32_t* w) {
      // The result lies between 0.5 / 2^32 and (2^32 - 0.5) / 2^32, so both logarithms stay
      // finite.
      const double u = (double(w[0]) + 0.5) / k2Pow32;  // (0, 1)
      dst[i] = T(-std::log(-std::log(u)));
    });
  });
}

void randomInt(RandomKey key, int64_t low, int64_t high, Dtype dtype, void* out, size_t n) {
  // Unsigned subtraction wraps, so spans across the whole int64 range still fit: low -5 and high 5
  // give 10. The header's precondition low < high keeps the range nonzero.
  const uint64_t range = uint64_t(high) - uint64_t(low);
  auto fill = [&](auto* dst) {
    using T = std::remove_pointer_t<decltype(dst)>;
    forEachElement<2>(key, n, [&](size_t i, const uint32_t* w) {
      // A 64-bit draw reduced modulo the range: the bias is below range / 2^64.
      const uint64_t r = (uint64_t(w[0]) << 32) | w[1];
      // The sum wraps in uint64 and is converted to T: low -5 with r % range = 3 gives the bit
      // pattern of -2.
      dst[i] = T(uint64_t(low) + r % range);
    });
  };
  switch (dtype.val) {
    case Dtype::Val::int8: fill(static_cast<int8_t*>(out)); break;
    case Dtype::Val::int16: fill(static_cast<int16_t*>(out)); break;
    case Dtype::Val::int32: fill(static_cast<int32_t*>(out)); break;
    case Dtype::Val::int64: fill(static_cast<int64_t*>(out)); break;
    case Dtype::Val::uint8: fill(static_cast<uint8_t*>(out)); break;
    case Dtype::Val::uint16: fill(static_cast<uint16_t*>(out)); break;
    case Dtype::Val::uint32: fill(static_cast<uint32_t*>(out)); break;
    case Dtype::Val::uint64: fill(static_cast<uint64_t*>(out)); break;
    default:
      throw std::invalid_argument("[random::randint] Expected an integer dtype, got " +
                                  std::string(dtype_to_string(dtype)) + ".");
  }
}

void randomBernoulli(RandomKey key, double p, bool* out, size_t n) {
  // u < 1 always, so p >= 1 gives all true and p <= 0 gives all false.
  forEachElement<2>(key, n, [&](size_t i, const uint32_t* w) { out[i] = unitFrom64(w[0], w[1]) < p; });
}

void categoricalSample(RandomKey key, const array& logits, int axis, int numSamples, uint32_t* out) {
  const int ndim = logits.ndim();
  const size_t classes = size_t(logits.shape(axis));
  const int64_t axisStride = logits.strides(axis);
  // With zero classes there are no rows, and nothing is written.
  const size_t rows = classes == 0 ? 0 : logits.size() / classes;
  const char* base = logits.data<char>();
  const Dtype dtype = logits.dtype();
  // Rows are cut into fixed chunks so that sums, and so the draws, are the
  // same whatever the number of threads that work on them.
  const size_t chunks = (classes + kCategoricalChunk - 1) / kCategoricalChunk;
  auto& pool = platform::WorkerPool::shared();

  // Reads classes [begin, end) of the row at offset and converts them to float into dst.
  auto gather = [&](int64_t offset, size_t begin, size_t end, float* dst) {
    offset += int64_t(begin) * axisStride;
    const size_t n = end - begin;
    switch (dtype.val) {
      case Dtype::Val::float32: gatherRow<float>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::float16: gatherRow<float16_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::bfloat16: gatherRow<bfloat16_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::float64: gatherRow<double>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::bool_: gatherRow<bool>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::uint8: gatherRow<uint8_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::uint16: gatherRow<uint16_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::uint32: gatherRow<uint32_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::uint64: gatherRow<uint64_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::int8: gatherRow<int8_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::int16: gatherRow<int16_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::int32: gatherRow<int32_t>(base, offset, axisStride, n, dst); break;
      case Dtype::Val::int64: gatherRow<int64_t>(base, offset, axisStride, n, dst); break;
      default: break;  // complex is refused by the caller
    }
  };

  // Per row: the inverse of the cumulative softmax at one uniform draw per
  // sample. Exponentials are taken against the row maximum; sums are double.
  auto sampleRow = [&](size_t row, std::vector<float>& p, std::vector<float>& chunkMax,
                       std::vector<double>& cumulative) {
    int64_t offset = 0;
    size_t rest = row;
    // Peels the coordinates from the last dimension that is not axis. With shape [2, 5, 3] and
    // axis 1, row 4 gives 4 % 3 = 1, then 1 % 2 = 1, which is position (1, *, 1).
    for (int d = ndim - 1; d >= 0; --d) {
      if (d == axis) continue;
      const size_t extent = size_t(logits.shape(d));
      offset += int64_t(rest % extent) * logits.strides(d);
      rest /= extent;
    }
    auto chunkRange = [&](size_t c) {
      return std::pair<size_t, size_t>{c * kCategoricalChunk, std::min(classes, (c + 1) * kCategoricalChunk)};
    };
    // Runs inline when the rows themselves are spread over the pool.
    pool.parallelFor(chunks, 1, [&](size_t cb, size_t ce) {
      for (size_t c = cb; c < ce; ++c) {
        auto [begin, end] = chunkRange(c);
        gather(offset, begin, end, p.data() + begin);
        // Each chunk is gathered and reduced on its own, so the maxima do not depend on threading.
        chunkMax[c] = blockMax(p.data() + begin, end - begin);
      }
    });
    float maxValue = -std::numeric_limits<float>::infinity();
    // The chunk maxima are combined serially in chunk order.
    for (float m : chunkMax) maxValue = std::max(maxValue, m);
    uint32_t* dst = out + row * size_t(numSamples);
    if (maxValue == -std::numeric_limits<float>::infinity()) {
      // Nothing has probability: all -inf or NaN.
      std::fill(dst, dst + numSamples, 0u);
      return;
    }
    // Any +inf logit makes the row one-hot over its +inf classes, which avoids inf - inf in the
    // exponentials.
    const bool infinite = maxValue == std::numeric_limits<float>::infinity();
    pool.parallelFor(chunks, 1, [&](size_t cb, size_t ce) {
      for (size_t c = cb; c < ce; ++c) {
        auto [begin, end] = chunkRange(c);
        if (infinite) {
          double sum = 0;
          for (size_t j = begin; j < end; ++j) {
            p[j] = p[j] == maxValue ? 1.0f : 0.0f;  // +inf logits share the mass equally
            sum += p[j];
          }
          cumulative[c] = sum;
        } else {
          // The shift is the row maximum, so every exponent is <= 0.
          cumulative[c] = blockExpSum(p.data() + begin, end - begin, maxValue);
        }
      }
    });
    // Prefix sum in chunk order: cumulative[c] is the mass of chunks 0..c.
    for (size_t c = 1; c < chunks; ++c) cumulative[c] += cumulative[c - 1];
    const double total = cumulative[chunks - 1];
    // Sample s of this row uses words (row * numSamples + s) * 2 and the one after, whatever the
    // split.
    const uint64_t firstWord = uint64_t(row) * uint64_t(numSamples) * 2;
    for (int s = 0; s < numSamples; ++s) {
      uint32_t w[2];
      detail::randomWords(key, firstWord + uint64_t(s) * 2, w, 2);
      // target lies in [0, total), though the product can round up to total.
      const double target = unitFrom64(w[0], w[1]) * total;
      // The first chunk, then the first class, whose cumulative mass passes
      // the target; that class has p > 0.
      size_t c = size_t(std::upper_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
      // c reaches chunks only when target rounded to total; it then steps back over trailing
      // chunks of zero mass.
      if (c >= chunks) {
        c = chunks - 1;  // only by rounding: the last chunk that has mass
        while (c > 0 && cumulative[c] == cumulative[c - 1]) --c;
      }
      auto [begin, end] = chunkRange(c);
      // The target measured from the start of chunk c.
      const double local = target - (c > 0 ? cumulative[c - 1] : 0.0);
      double sum = 0;
      size_t index = end;
      size_t lastPositive = begin;
      // Requires a strictly greater sum and p > 0, so zero classes are skipped: with p {0.2, 0,
      // 0.5} and local 0.2, class 0 does not pass, and class 2 is chosen.
      for (size_t j = begin; j < end; ++j) {
        if (p[j] > 0) lastPositive = j;
        sum += p[j];
        if (sum > local && p[j] > 0) {
          index = j;
          break;
        }
      }
      // If rounding stops the scan short of local, the last class with mass is taken.
      dst[s] = uint32_t(index < end ? index : lastPositive);
    }
  };

  // With at least as many rows as threads, rows are spread over the pool and each worker keeps its
  // own scratch. Otherwise rows run in order and the chunk loops inside are parallel.
  if (rows >= pool.threadCount() && rows > 1) {
    pool.parallelFor(rows, 1, [&](size_t begin, size_t end) {
      std::vector<float> p(classes), chunkMax(chunks);
      std::vector<double> cumulative(chunks);
      for (size_t row = begin; row < end; ++row) sampleRow(row, p, chunkMax, cumulative);
    });
  } else {
    std::vector<float> p(classes), chunkMax(chunks);
    std::vector<double> cumulative(chunks);
    for (size_t row = 0; row < rows; ++row) sampleRow(row, p, chunkMax, cumulative);
  }
}

}  // namespace mx::cpu
