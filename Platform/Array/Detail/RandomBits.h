#pragma once
// Counter-based random bits: Threefry-2x32 with 20 rounds (Salmon et al.,
// "Parallel random numbers: as easy as 1, 2, 3"). A key is two 32-bit words;
// word i of a stream is a pure function of (key, i), so any split of the work
// across threads gives the same numbers.

#include <array>
#include <cstddef>
#include <cstdint>

namespace mx::detail {

using RandomKey = std::array<uint32_t, 2>;

std::array<uint32_t, 2> threefry2x32(RandomKey key, std::array<uint32_t, 2> counter);

// out[i] = word i of the stream of `key`, for i in [first, first + count).
// Counter j yields words 2j and 2j + 1.
void randomWords(RandomKey key, uint64_t first, uint32_t* out, size_t count);

// The key a 64-bit seed names: its high and low halves.
inline RandomKey keyFromSeed(uint64_t seed) {
  return {uint32_t(seed >> 32), uint32_t(seed & 0xffffffffu)};
}

// Splits a key into `count` keys: key k is words 2k and 2k + 1 of its stream.
void splitKey(RandomKey key, RandomKey* out, size_t count);

}  // namespace mx::detail
