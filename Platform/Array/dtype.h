#pragma once
// Element types of the array library: names, sizes, promotion and the two
// 16-bit float storage types (round-to-nearest-even conversion).

#include <bit>
#include <complex>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace mx {

// IEEE binary16 storage. Converting from float rounds to nearest, ties to even.
struct float16_t {
  uint16_t bits = 0;
  float16_t() = default;
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  float16_t(T v) : bits(from_float(static_cast<float>(v))) {}
  operator float() const { return to_float(bits); }
  static float16_t from_bits(uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }

  static uint16_t from_float(float f) {
    uint32_t x = std::bit_cast<uint32_t>(f);
    uint32_t sign = (x >> 16) & 0x8000u;
    x &= 0x7fffffffu;
    if (x >= 0x7f800000u) {  // inf or nan (nan keeps a quiet payload)
      return static_cast<uint16_t>(sign | 0x7c00u | (x > 0x7f800000u ? 0x200u | ((x >> 13) & 0x3ffu) : 0u));
    }
    if (x >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520 rounds to inf
    if (x < 0x38800000u) {
      // Below 2^-14: adding 0.5 puts the half subnormal step (2^-24) at the
      // float's last mantissa bit, so the FPU does the even rounding.
      float v = std::bit_cast<float>(x) + 0.5f;
      return static_cast<uint16_t>(sign | (std::bit_cast<uint32_t>(v) - 0x3f000000u));
    }
    uint32_t odd = (x >> 13) & 1u;
    x += 0xc8000fffu + odd;  // rebias exponent 127 -> 15, round half to even
    return static_cast<uint16_t>(sign | (x >> 13));
  }
  static float to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t em = h & 0x7fffu;
    if (em >= 0x7c00u) return std::bit_cast<float>(sign | 0x7f800000u | ((em & 0x3ffu) << 13));
    if (em < 0x400u) {
      float v = static_cast<float>(em) * 5.9604644775390625e-8f;  // 2^-24
      return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(v));
    }
    return std::bit_cast<float>(sign | ((em << 13) + 0x38000000u));
  }
};

// bfloat16 storage: the upper half of a float32, rounded to nearest even.
struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  bfloat16_t(T v) : bits(from_float(static_cast<float>(v))) {}
  operator float() const { return to_float(bits); }
  static bfloat16_t from_bits(uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
  static uint16_t from_float(float f) {
    // Branch-free (an integer select), so conversion loops vectorise.
    uint32_t x = std::bit_cast<uint32_t>(f);
    uint32_t rounded = (x + 0x7fffu + ((x >> 16) & 1u)) >> 16;
    uint32_t quiet_nan = (x >> 16) | 0x40u;
    return static_cast<uint16_t>((x & 0x7fffffffu) > 0x7f800000u ? quiet_nan : rounded);
  }
  static float to_float(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }
};

using complex64_t = std::complex<float>;

struct Dtype {
  enum class Val : uint8_t {
    bool_,
    uint8,
    uint16,
    uint32,
    uint64,
    int8,
    int16,
    int32,
    int64,
    float16,
    float32,
    float64,
    bfloat16,
    complex64,
  };
  enum class Kind : uint8_t { b, u, i, f, V, c };  // V: bfloat16
  enum class Category : uint8_t {
    complexfloating,
    floating,
    inexact,
    signedinteger,
    unsignedinteger,
    integer,
    number,
    generic,
  };

  Val val;
  uint8_t size_;

  constexpr Dtype(Val v, uint8_t size) : val(v), size_(size) {}
  constexpr operator Val() const { return val; }
  constexpr size_t size() const { return size_; }
};

inline constexpr Dtype bool_{Dtype::Val::bool_, 1};
inline constexpr Dtype uint8{Dtype::Val::uint8, 1};
inline constexpr Dtype uint16{Dtype::Val::uint16, 2};
inline constexpr Dtype uint32{Dtype::Val::uint32, 4};
inline constexpr Dtype uint64{Dtype::Val::uint64, 8};
inline constexpr Dtype int8{Dtype::Val::int8, 1};
inline constexpr Dtype int16{Dtype::Val::int16, 2};
inline constexpr Dtype int32{Dtype::Val::int32, 4};
inline constexpr Dtype int64{Dtype::Val::int64, 8};
inline constexpr Dtype float16{Dtype::Val::float16, 2};
inline constexpr Dtype float32{Dtype::Val::float32, 4};
inline constexpr Dtype float64{Dtype::Val::float64, 8};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16, 2};
inline constexpr Dtype complex64{Dtype::Val::complex64, 8};

inline constexpr Dtype::Category complexfloating = Dtype::Category::complexfloating;
inline constexpr Dtype::Category floating = Dtype::Category::floating;
inline constexpr Dtype::Category inexact = Dtype::Category::inexact;
inline constexpr Dtype::Category signedinteger = Dtype::Category::signedinteger;
inline constexpr Dtype::Category unsignedinteger = Dtype::Category::unsignedinteger;
inline constexpr Dtype::Category integer = Dtype::Category::integer;
inline constexpr Dtype::Category number = Dtype::Category::number;
inline constexpr Dtype::Category generic = Dtype::Category::generic;

constexpr bool operator==(Dtype a, Dtype b) { return a.val == b.val; }
constexpr bool operator!=(Dtype a, Dtype b) { return a.val != b.val; }

inline constexpr int num_types = 14;

Dtype::Kind kindof(Dtype t);
inline size_t size_of(Dtype t) { return t.size(); }
bool issubdtype(Dtype a, Dtype b);
bool issubdtype(Dtype a, Dtype::Category c);
bool issubdtype(Dtype::Category a, Dtype::Category b);
bool is_floating_point(Dtype t);  // float16, bfloat16, float32, float64
bool is_complex(Dtype t);
bool is_integral(Dtype t);        // integer types and bool
bool is_unsigned(Dtype t);

// Promotion of two array types: float16 + bfloat16 -> float32,
// signed + unsigned -> the next signed type wide enough (uint64 + signed -> float32).
Dtype promote_types(Dtype a, Dtype b);

// The printed name ("float32", "bfloat16", "bool", ...) and back.
std::string_view dtype_to_string(Dtype t);
std::optional<Dtype> dtype_from_string(std::string_view name);

// Limits of a floating type; min is the most negative finite value.
struct finfo {
  explicit finfo(Dtype t);
  Dtype dtype;
  double min;
  double max;
  double eps;
};

// Limits of an integer type.
struct iinfo {
  explicit iinfo(Dtype t);
  Dtype dtype;
  int64_t min;
  uint64_t max;
};

template <class T>
struct TypeToDtype;
template <> struct TypeToDtype<bool> { static constexpr Dtype value = bool_; };
template <> struct TypeToDtype<uint8_t> { static constexpr Dtype value = uint8; };
template <> struct TypeToDtype<uint16_t> { static constexpr Dtype value = uint16; };
template <> struct TypeToDtype<uint32_t> { static constexpr Dtype value = uint32; };
template <> struct TypeToDtype<uint64_t> { static constexpr Dtype value = uint64; };
template <> struct TypeToDtype<int8_t> { static constexpr Dtype value = int8; };
template <> struct TypeToDtype<int16_t> { static constexpr Dtype value = int16; };
template <> struct TypeToDtype<int32_t> { static constexpr Dtype value = int32; };
template <> struct TypeToDtype<int64_t> { static constexpr Dtype value = int64; };
template <> struct TypeToDtype<float16_t> { static constexpr Dtype value = float16; };
template <> struct TypeToDtype<bfloat16_t> { static constexpr Dtype value = bfloat16; };
template <> struct TypeToDtype<float> { static constexpr Dtype value = float32; };
template <> struct TypeToDtype<double> { static constexpr Dtype value = float64; };
template <> struct TypeToDtype<complex64_t> { static constexpr Dtype value = complex64; };
// `long long` differs from int64_t on LP64; treat it as int64.
template <> struct TypeToDtype<long long> { static constexpr Dtype value = int64; };
template <> struct TypeToDtype<unsigned long long> { static constexpr Dtype value = uint64; };

template <class T>
inline constexpr Dtype dtype_of = TypeToDtype<T>::value;

}  // namespace mx
