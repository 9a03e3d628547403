/*
 * Tests the array library's dtype handling and its array and memory basics. The dtype tests cover
 * name round-trips, a symmetric promotion table, floating limits, and round-to-nearest-even
 * conversion into float16 and bfloat16, with float16 checked against a brute-force reference. The
 * array tests cover shape, strides, weak scalar typing and conversion on construction, and the
 * lifetime of an array wrapping memory held by another owner. The memory test checks the active,
 * peak and cache counters across one allocation, and the wired-limit helper's ticket total.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Platform/Array/array.h"
#include "Platform/Array/memory.h"

namespace {

using namespace mx;

TEST(Dtype, NamesRoundTrip) {
  for (Dtype t : {bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, float32, float64,
                  bfloat16, complex64}) {
    auto parsed = dtype_from_string(dtype_to_string(t));
    ASSERT_TRUE(parsed.has_value()) << dtype_to_string(t);
    EXPECT_EQ(*parsed, t);
  }
  // An unknown name gives an empty optional rather than throwing.
  EXPECT_FALSE(dtype_from_string("float8").has_value());
  EXPECT_EQ(float16.size(), 2u);
  EXPECT_EQ(complex64.size(), 8u);
}

TEST(Dtype, Promotion) {
  struct Case {
    Dtype a, b, want;
  } cases[] = {
      {float16, bfloat16, float32}, {bfloat16, float32, float32}, {float16, float32, float32},
      {int8, uint8, int16},         {int32, uint32, int64},       {int64, uint64, float32},
      {uint8, uint32, uint32},      {bool_, int8, int8},          {int32, bfloat16, bfloat16},
      {float32, float64, float64},  {complex64, float64, complex64}, {int16, uint8, int16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promote_types(c.a, c.b), c.want) << dtype_to_string(c.a) << "+" << dtype_to_string(c.b);
    EXPECT_EQ(promote_types(c.b, c.a), c.want);
  }
}

TEST(Dtype, Finfo) {
  EXPECT_EQ(finfo(float16).max, 65504.0);
  EXPECT_EQ(finfo(float16).min, -65504.0);
  EXPECT_EQ(finfo(float32).min, -3.4028234663852886e38);
  // Integer types have no floating limits, so constructing finfo for int32 throws.
  EXPECT_THROW(finfo{int32}, std::invalid_argument);
}

// Reference rounding through double: nearest representable, ties to even mantissa.
uint16_t reference_half(double v) {
  uint16_t best = 0;
  double best_err = INFINITY;
  for (uint32_t b = 0; b < 0x7c00; ++b) {
    double h = float16_t::to_float(static_cast<uint16_t>(b));
    double err = std::fabs(h - std::fabs(v));
    if (err < best_err || (err == best_err && (b & 1) == 0)) {
      best_err = err;
      best = static_cast<uint16_t>(b);
    }
  }
  // 65520 lies halfway between the largest half, 65504 (odd mantissa), and the next step, 65536;
  // ties go to even, so it and anything larger become infinity.
  if (std::fabs(v) >= 65520.0) best = 0x7c00;
  // The sign is applied last, so negative inputs mirror the positive search.
  return static_cast<uint16_t>(best | (v < 0 ? 0x8000 : 0));
}

TEST(Dtype, Float16RoundsToNearestEven) {
  // 1 + 1/2048 lies halfway between 1 and 1 + 1/1024 and must stay at 1; 1 + 3/2048 is halfway
  // with an odd lower neighbour and must round up.
  const double cases[] = {0.0, 1.0, -1.0, 1.0 + 1.0 / 2048, 1.0 + 3.0 / 2048, 65504.0, 65519.0, 65520.0,
                          6.1035156e-05, 5.9604645e-08, 2.9802322e-08, 8.940697e-08, 0.1, -3.14159, 1e-7, 70000.0};
  for (double v : cases) {
    // Both sides first round v to float, so they convert exactly the same value.
    EXPECT_EQ(float16_t(static_cast<float>(v)).bits, reference_half(static_cast<float>(v))) << v;
  }
  EXPECT_TRUE(std::isnan(static_cast<float>(float16_t(NAN))));
  EXPECT_EQ(float16_t(INFINITY).bits, 0x7c00);
}

TEST(Dtype, Bfloat16RoundsToNearestEven) {
  struct Case {
    uint32_t in;
    uint16_t want;
  } cases[] = {
      {0x3f800000, 0x3f80},  // 1.0
      {0x3f808000, 0x3f80},  // halfway, even stays
      {0x3f818000, 0x3f82},  // halfway, odd rounds up
      {0x3f808001, 0x3f81},  // just above halfway
      {0x7f7fffff, 0x7f80},  // max float rounds to inf
      {0xbf80c000, 0xbf81},
  };
  for (auto c : cases) {
    // bit_cast feeds the exact float32 bit pattern, so each case targets one precise rounding
    // position.
    EXPECT_EQ(bfloat16_t(std::bit_cast<float>(c.in)).bits, c.want) << std::hex << c.in;
  }
  EXPECT_TRUE(std::isnan(static_cast<float>(bfloat16_t(NAN))));
}

TEST(Array, ConstructionAndAccess) {
  array a({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3});
  EXPECT_EQ(a.ndim(), 2);
  EXPECT_EQ(a.shape(), (Shape{2, 3}));
  EXPECT_EQ(a.shape(-1), 3);
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a.nbytes(), 24u);
  EXPECT_EQ(a.itemsize(), 4u);
  // Row-major strides in elements: moving one row skips 3 elements.
  EXPECT_EQ(a.strides(), (Strides{3, 1}));
  EXPECT_TRUE(a.flags().row_contiguous);
  EXPECT_EQ(a.data<float>()[4], 5.0f);
  // item() requires a single-element array, so calling it on six elements throws.
  EXPECT_THROW(a.item<float>(), std::invalid_argument);
  // Three values cannot fill a 2 × 2 shape.
  EXPECT_THROW(array({1, 2, 3}, {2, 2}), std::invalid_argument);

  array s(7);
  EXPECT_EQ(s.dtype(), int32);
  // A bare literal becomes a weak int32 scalar; an explicitly typed one below does not.
  EXPECT_TRUE(s.is_weak());
  EXPECT_EQ(s.ndim(), 0);
  EXPECT_EQ(s.item<int>(), 7);
  EXPECT_EQ(s.item<float>(), 7.0f);
  array h(2.5f, bfloat16);
  EXPECT_FALSE(h.is_weak());
  EXPECT_EQ(h.item<float>(), 2.5f);
  array t(-2.7f, int32);
  EXPECT_EQ(t.item<int>(), -2);  // truncation

  std::vector<int64_t> host = {1, 2, 3, 4};
  // The int64 host values are converted to the requested float32.
  array b(host.data(), {4}, float32);
  EXPECT_EQ(b.dtype(), float32);
  EXPECT_EQ(b.data<float>()[3], 4.0f);
}

TEST(Array, WrapsOwnedMemoryWithoutCopy) {
  auto storage = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4});
  std::weak_ptr<std::vector<float>> watch = storage;
  {
    // The array keeps the storage alive through its owner pointer, so dropping the local reference
    // does not free it.
    array a(storage->data(), {2, 2}, float32, std::shared_ptr<const void>(storage));
    storage.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(a.data<float>()[3], 4.0f);
  }
  // Leaving the scope destroys the array and with it the last owner.
  EXPECT_TRUE(watch.expired());
}

TEST(Memory, CountsAndCaches) {
  clear_cache();
  size_t before = get_active_memory();
  {
    array a = array::empty({1 << 20}, float32);
    EXPECT_GE(get_active_memory(), before + (4u << 20));
    EXPECT_GE(get_peak_memory(), before + (4u << 20));
  }
  // Freeing returns the buffer to the cache: active memory falls back while cached memory holds at
  // least the 4 MiB.
  EXPECT_EQ(get_active_memory(), before);
  EXPECT_GE(get_cache_memory(), 4u << 20);
  clear_cache();
  EXPECT_EQ(get_cache_memory(), 0u);
  // device_info reports a recommended working set size of 0 here.
  EXPECT_EQ(std::get<size_t>(device_info().at("max_recommended_working_set_size")), 0u);
  // The helper holds a wired ticket of 100 only while the callback runs and returns the callback's
  // value.
  int ran = withWiredLimit(100, [] {
    EXPECT_EQ(WiredMemoryTicket::total(), 100u);
    return 3;
  });
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(WiredMemoryTicket::total(), 0u);
}

}  // namespace
