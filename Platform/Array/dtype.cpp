/*
 * Classifies element types into kinds and categories, promotes pairs of types, maps types to names
 * and back, and fills the limits of floating and integer types. kindof is the base the other
 * predicates, category_of and promote_types build on. kNames and kTypes are parallel tables
 * indexed by the enum's numeric value, so their order must follow Dtype::Val; names are found by
 * linear scan. Promotion checks, in order, equality, bool, complex, floating and then integer
 * width.
 */
#include "Platform/Array/dtype.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace mx {

namespace {

// Order must follow Dtype::Val so that kNames[index(t)] is t's name; bool_ prints as "bool".
constexpr std::array<std::string_view, num_types> kNames = {
    "bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
    "int32", "int64", "float16", "float32", "float64", "bfloat16", "complex64"};

constexpr std::array<Dtype, num_types> kTypes = {bool_, uint8, uint16, uint32, uint64, int8, int16,
                                                 int32, int64, float16, float32, float64, bfloat16, complex64};

int index(Dtype t) { return static_cast<int>(t.val); }

// Sizes above 4 all give int64; the only caller passes a doubled unsigned width of 2, 4 or 8.
Dtype signed_of_size(size_t bytes) {
  switch (bytes) {
    case 1: return int8;
    case 2: return int16;
    case 4: return int32;
    default: return int64;
  }
}

}  // namespace

Dtype::Kind kindof(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_: return Dtype::Kind::b;
    case Dtype::Val::uint8:
    case Dtype::Val::uint16:
    case Dtype::Val::uint32:
    case Dtype::Val::uint64: return Dtype::Kind::u;
    case Dtype::Val::int8:
    case Dtype::Val::int16:
    case Dtype::Val::int32:
    case Dtype::Val::int64: return Dtype::Kind::i;
    case Dtype::Val::float16:
    case Dtype::Val::float32:
    case Dtype::Val::float64: return Dtype::Kind::f;
    case Dtype::Val::bfloat16: return Dtype::Kind::V;
    case Dtype::Val::complex64: return Dtype::Kind::c;
  }
  // Reached only if val holds a value outside the enum.
  return Dtype::Kind::b;
}

bool is_floating_point(Dtype t) {
  auto k = kindof(t);
  // Kind V is bfloat16, which counts as floating point alongside f.
  return k == Dtype::Kind::f || k == Dtype::Kind::V;
}
bool is_complex(Dtype t) { return t == complex64; }
bool is_integral(Dtype t) {
  auto k = kindof(t);
  return k == Dtype::Kind::b || k == Dtype::Kind::u || k == Dtype::Kind::i;
}
bool is_unsigned(Dtype t) { return kindof(t) == Dtype::Kind::u; }

static Dtype::Category category_of(Dtype t) {
  switch (kindof(t)) {
    case Dtype::Kind::b: return Dtype::Category::generic;
    case Dtype::Kind::u: return Dtype::Category::unsignedinteger;
    case Dtype::Kind::i: return Dtype::Category::signedinteger;
    case Dtype::Kind::f:
    case Dtype::Kind::V: return Dtype::Category::floating;
    case Dtype::Kind::c: return Dtype::Category::complexfloating;
  }
  return Dtype::Category::generic;
}

bool issubdtype(Dtype::Category a, Dtype::Category b) {
  using C = Dtype::Category;
  // generic contains every category.
  if (a == b || b == C::generic) return true;
  switch (b) {
    case C::inexact: return a == C::floating || a == C::complexfloating;
    case C::integer: return a == C::signedinteger || a == C::unsignedinteger;
    case C::number:
      // number takes every numeric category, the abstract inexact and integer included; only
      // generic lies outside it.
      return a == C::floating || a == C::complexfloating || a == C::inexact || a == C::signedinteger ||
             a == C::unsignedinteger || a == C::integer;
    default: return false;
  }
}

// Two concrete types: each is a subtype only of itself.
bool issubdtype(Dtype a, Dtype b) { return a == b; }

bool issubdtype(Dtype a, Dtype::Category c) {
  // bool has no numeric category: it is a subtype of generic only, so issubdtype(bool_, integer)
  // is false.
  if (a == bool_) return c == Dtype::Category::generic;
  return issubdtype(category_of(a), c);
}

Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == bool_) return b;
  if (b == bool_) return a;
  auto ka = kindof(a), kb = kindof(b);
  // Any complex operand wins, even float64: float64 with complex64 gives complex64.
  if (ka == Dtype::Kind::c || kb == Dtype::Kind::c) return complex64;
  bool fa = is_floating_point(a), fb = is_floating_point(b);
  if (fa && fb) {
    if (a == float64 || b == float64) return float64;
    // float16 with bfloat16, or either with float32.
    return float32;
  }
  // A float with an integer keeps the float type, e.g. int64 with float16 gives float16.
  if (fa) return a;
  if (fb) return b;
  // Same kind: the wider wins, e.g. int8 with int32 gives int32.
  if (ka == kb) return a.size() >= b.size() ? a : b;
  // One signed, one unsigned.
  Dtype s = ka == Dtype::Kind::i ? a : b;
  Dtype u = ka == Dtype::Kind::u ? a : b;
  // A strictly wider signed type holds every unsigned value (int32 with uint16 gives int32);
  // otherwise the unsigned width is doubled: int8 with uint8 gives int16, int32 with uint32 gives
  // int64, and uint64 has no wider signed type, so float32.
  if (s.size() > u.size()) return s;
  if (u.size() == 8) return float32;
  return signed_of_size(u.size() * 2);
}

std::string_view dtype_to_string(Dtype t) { return kNames[index(t)]; }

std::optional<Dtype> dtype_from_string(std::string_view name) {
  for (int i = 0; i < num_types; ++i) {
    if (kNames[i] == name) return kTypes[i];
  }
  // Accepts the enum's spelling as an alias of "bool".
  if (name == "bool_") return bool_;
  return std::nullopt;
}

// min starts at 0 and is set to -max after the switch, making it the most negative finite value.
finfo::finfo(Dtype t) : dtype(t), min(0), max(0), eps(0) {
  switch (t.val) {
    case Dtype::Val::float16:
      max = 65504.0;
      eps = 0.0009765625;
      break;
    case Dtype::Val::bfloat16:
      max = 3.3895313892515355e38;
      eps = 0.0078125;
      break;
    case Dtype::Val::float32:
    case Dtype::Val::complex64:
      max = std::numeric_limits<float>::max();
      eps = std::numeric_limits<float>::epsilon();
      break;
    case Dtype::Val::float64:
      max = std::numeric_limits<double>::max();
      eps = std::numeric_limits<double>::epsilon();
      break;
    default:
      throw std::invalid_argument("[finfo] dtype " + std::string(dtype_to_string(t)) + " is not inexact.");
  }
  // complex64 reports the limits of its float32 parts and names float32 as its type.
  if (t == complex64) dtype = float32;
  min = -max;
}

iinfo::iinfo(Dtype t) : dtype(t), min(0), max(0) {
  switch (t.val) {
    // min stays 0 from the initialiser for bool and every unsigned type.
    case Dtype::Val::bool_: max = 1; break;
    case Dtype::Val::uint8: max = 0xff; break;
    case Dtype::Val::uint16: max = 0xffff; break;
    case Dtype::Val::uint32: max = 0xffffffffu; break;
    case Dtype::Val::uint64: max = std::numeric_limits<uint64_t>::max(); break;
    case Dtype::Val::int8: min = -128; max = 127; break;
    case Dtype::Val::int16: min = -32768; max = 32767; break;
    case Dtype::Val::int32: min = std::numeric_limits<int32_t>::min(); max = std::numeric_limits<int32_t>::max(); break;
    case Dtype::Val::int64: min = std::numeric_limits<int64_t>::min(); max = std::numeric_limits<int64_t>::max(); break;
    default:
      throw std::invalid_argument("[iinfo] dtype " + std::string(dtype_to_string(t)) + " is not integral.");
  }
}

}  // namespace mx
