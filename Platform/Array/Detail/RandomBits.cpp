/*
 * Implements Threefry-2x32 and two streams built on it. randomWords reads any span of words, with
 * counter j giving words 2j and 2j + 1, and splitKey turns counters 0, 1, 2, ... into child keys.
 */
#include "Platform/Array/Detail/RandomBits.h"

namespace mx::detail {

namespace {

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

std::array<uint32_t, 2> threefry2x32(RandomKey key, std::array<uint32_t, 2> counter) {
  static constexpr int kRotations[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const uint32_t ks[3] = {key[0], key[1], key[0] ^ key[1] ^ 0x1BD11BDAu};
  uint32_t x0 = counter[0] + ks[0];
  uint32_t x1 = counter[1] + ks[1];
  // Five blocks of four rounds make 20 rounds. Rotation amounts alternate between the table's
  // halves by block parity, and each injection also adds block + 1.
  for (int block = 0; block < 5; ++block) {
    for (int r = 0; r < 4; ++r) {
      x0 += x1;
      x1 = rotl(x1, kRotations[(block % 2) * 4 + r]);
      x1 ^= x0;
    }
    // Key injection after every four rounds.
    x0 += ks[(block + 1) % 3];
    x1 += ks[(block + 2) % 3] + uint32_t(block + 1);
  }
  return {x0, x1};
}

void randomWords(RandomKey key, uint64_t first, uint32_t* out, size_t count) {
  uint64_t index = first;
  const uint64_t last = first + count;
  // An odd first index takes only the second word of its pair. Example: first = 3, count = 4 uses
  // word 1 of counter 1, both words of counter 2, then word 0 of counter 3.
  if (index < last && (index & 1)) {
    auto pair = threefry2x32(key, {uint32_t(index >> 1), uint32_t(index >> 33)});
    *out++ = pair[1];
    ++index;
  }
  for (; index + 1 < last; index += 2) {
    const uint64_t j = index >> 1;
    auto pair = threefry2x32(key, {uint32_t(j), uint32_t(j >> 32)});
    out[0] = pair[0];
    out[1] = pair[1];
    out += 2;
  }
  if (index < last) {
    const uint64_t j = index >> 1;
    *out = threefry2x32(key, {uint32_t(j), uint32_t(j >> 32)})[0];
  }
}

void splitKey(RandomKey key, RandomKey* out, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    auto pair = threefry2x32(key, {uint32_t(k), uint32_t(uint64_t(k) >> 32)});
    out[k] = {pair[0], pair[1]};
  }
}

}  // namespace mx::detail
