#include "Platform/Array/Cpu/RandomKernels.h"

#include <algorithm>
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

constexpr size_t kParallelGrain = size_t(1) << 15;
constexpr size_t kBlock = 512;  // elements per batch of words

constexpr double k2Pow32 = 4294967296.0;

// [0, 1) from the top 53 bits of two words.
inline double unitFrom64(uint32_t hi, uint32_t lo) {
  return double(((uint64_t(hi) << 32) | lo) >> 11) * 0x1.0p-53;
}

// Calls make(i, words) for every element, words being the w words of element i.
template <size_t W, class Make>
void forEachElement(RandomKey key, size_t n, Make&& make) {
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
    uint16_t b = v.bits;
    if ((b & 0x7fff) == 0) return T::from_bits(0x8001);  // +-0 -> smallest negative
    return T::from_bits((b & 0x8000) ? uint16_t(b + 1) : uint16_t(b - 1));
  }
}

template <class T>
T largestBelow(double high) {
  T h = T(high);
  while (double(static_cast<double>(h)) >= high) h = nextDown(h);
  return h;
}

template <class T>
double toDouble(T v) {
  if constexpr (std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>)
    return double(float(v));
  else
    return double(v);
}

[[noreturn]] void notFloating(const char* op, Dtype dtype) {
  throw std::invalid_argument(std::string("[") + op + "] Expected a floating point dtype, got " +
                              std::string(dtype_to_string(dtype)) + ".");
}

#define MX_FLOAT_DISPATCH(DTYPE, OP, T, ...)                          \
  switch ((DTYPE).val) {                                               \
    case Dtype::Val::float32: { using T = float; __VA_ARGS__; break; } \
    case Dtype::Val::float64: { using T = double; __VA_ARGS__; break; } \
    case Dtype::Val::float16: { using T = float16_t; __VA_ARGS__; break; } \
    case Dtype::Val::bfloat16: { using T = bfloat16_t; __VA_ARGS__; break; } \
    default: notFloating(OP, DTYPE);                                   \
  }

// Logits of one row as float, gathered through the strides.
template <class T>
void gatherRow(const char* base, int64_t offset, int64_t stride, size_t n, float* out) {
  const T* p = reinterpret_cast<const T*>(base) + offset;
  for (size_t j = 0; j < n; ++j) out[j] = static_cast<float>(p[int64_t(j) * stride]);
}

}  // namespace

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
      std::fill(dst, dst + n, T(low));
      return;
    }
    const double range = high - low;
    const T top = largestBelow<T>(high);
    forEachElement<2>(key, n, [&](size_t i, const uint32_t* w) {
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
      const double u1 = (double(w[0]) + 1.0) / k2Pow32;  // (0, 1]
      const double u2 = double(w[1]) / k2Pow32;
      const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
      dst[i] = T(loc + scale * z);
    });
  });
}

void randomGumbel(RandomKey key, Dtype dtype, void* out, size_t n) {
  MX_FLOAT_DISPATCH(dtype, "random::gumbel", T, {
    T* dst = static_cast<T*>(out);
    forEachElement<1>(key, n, [&](size_t i, const uint32_t* w) {
      const double u = (double(w[0]) + 0.5) / k2Pow32;  // (0, 1)
      dst[i] = T(-std::log(-std::log(u)));
    });
  });
}

void randomInt(RandomKey key, int64_t low, int64_t high, Dtype dtype, void* out, size_t n) {
  const uint64_t range = uint64_t(high) - uint64_t(low);
  auto fill = [&](auto* dst) {
    using T = std::remove_pointer_t<decltype(dst)>;
    forEachElement<2>(key, n, [&](size_t i, const uint32_t* w) {
      // A 64-bit draw reduced modulo the range: the bias is below range / 2^64.
      const uint64_t r = (uint64_t(w[0]) << 32) | w[1];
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
  forEachElement<2>(key, n, [&](size_t i, const uint32_t* w) { out[i] = unitFrom64(w[0], w[1]) < p; });
}

void categoricalSample(RandomKey key, const array& logits, int axis, int numSamples, uint32_t* out) {
  const int ndim = logits.ndim();
  const size_t classes = size_t(logits.shape(axis));
  const int64_t axisStride = logits.strides(axis);
  const size_t rows = classes == 0 ? 0 : logits.size() / classes;
  const char* base = logits.data<char>();
  const Dtype dtype = logits.dtype();

  // Per row: the inverse of the cumulative softmax at one uniform draw per
  // sample. Exponentials are taken against the row maximum; sums are double.
  auto sampleRows = [&](size_t begin, size_t end) {
    std::vector<float> values(classes);
    std::vector<double> cumulative(classes);
    for (size_t row = begin; row < end; ++row) {
      int64_t offset = 0;
      size_t rest = row;
      for (int d = ndim - 1; d >= 0; --d) {
        if (d == axis) continue;
        const size_t extent = size_t(logits.shape(d));
        offset += int64_t(rest % extent) * logits.strides(d);
        rest /= extent;
      }
      switch (dtype.val) {
        case Dtype::Val::float32: gatherRow<float>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::float16: gatherRow<float16_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::bfloat16: gatherRow<bfloat16_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::float64: gatherRow<double>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::bool_: gatherRow<bool>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::uint8: gatherRow<uint8_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::uint16: gatherRow<uint16_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::uint32: gatherRow<uint32_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::uint64: gatherRow<uint64_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::int8: gatherRow<int8_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::int16: gatherRow<int16_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::int32: gatherRow<int32_t>(base, offset, axisStride, classes, values.data()); break;
        case Dtype::Val::int64: gatherRow<int64_t>(base, offset, axisStride, classes, values.data()); break;
        default: break;  // complex is refused by the caller
      }

      float maxValue = -std::numeric_limits<float>::infinity();
      for (float v : values)
        if (v > maxValue) maxValue = v;
      uint32_t* dst = out + row * size_t(numSamples);
      const uint64_t firstWord = uint64_t(row) * uint64_t(numSamples) * 2;
      if (maxValue == -std::numeric_limits<float>::infinity()) {
        // Nothing has probability: all -inf or NaN.
        std::fill(dst, dst + numSamples, 0u);
        continue;
      }
      const bool infinite = maxValue == std::numeric_limits<float>::infinity();
      double total = 0;
      for (size_t j = 0; j < classes; ++j) {
        const float v = values[j];
        double p;
        if (infinite)
          p = v == maxValue ? 1.0 : 0.0;  // +inf logits share the mass equally
        else
          p = std::isnan(v) ? 0.0 : double(std::exp(v - maxValue));
        total += p;
        cumulative[j] = total;
      }
      for (int s = 0; s < numSamples; ++s) {
        uint32_t w[2];
        detail::randomWords(key, firstWord + uint64_t(s) * 2, w, 2);
        const double target = unitFrom64(w[0], w[1]) * total;
        // The first class whose cumulative mass passes the target has p > 0.
        auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
        size_t index = size_t(it - cumulative.begin());
        if (index >= classes) {
          // Only by rounding: take the last class that has mass.
          index = classes - 1;
          while (index > 0 && cumulative[index] == cumulative[index - 1]) --index;
        }
        dst[s] = uint32_t(index);
      }
    }
  };
  const size_t grain = std::max<size_t>(1, kParallelGrain / std::max<size_t>(classes, 1));
  platform::WorkerPool::shared().parallelFor(rows, grain, sampleRows);
}

}  // namespace mx::cpu
