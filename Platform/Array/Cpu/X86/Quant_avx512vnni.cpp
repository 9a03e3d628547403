// AVX-512 VNNI decode product of a few x rows with affine 4-bit or 8-bit rows [N, K].
//
// Each 128-value block of an x row becomes three int8 digits per value,
// x = sx * (d1 + d2 / 128 + d3 / 128^2) with sx = max|x| / 127 over the block
// (|d1| <= 127, |d2|, |d3| <= 64), which holds x to 2^-22 of the block's
// largest value. The codes are unsigned bytes (4-bit ones once split into
// nibbles), so vpdpbusd sums code x digit products exactly in int32: one
// instruction covers 64 codes of a digit, where the float path spends four
// decodes and four FMAs. Per block and lane (8 values of a 4-bit block, 4 of
// a 64-value half of an 8-bit one, inside one group):
//   I = (I1 * 128 + I2) * 128 + I3  (|I| < 2^31, exact in int32),
// and the row sum is sum_blocks sx_b * 2^-14 * sum_lanes s_g(lane) * I, plus
// the bias term sum_g b_g X_g over the group sums X_g of x. Scales and biases
// are read straight from the matrix in its float type.

// GCC 12 warns inside its own AVX-512 headers (their undefined pass-through operands).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/Array/Cpu/QuantFormats.h"
#include "Platform/Array/Cpu/QuantKernels.h"




namespace mx::cpu {
namespace {

constexpr size_t kBlock = 128;
// Floats per block of the prepared input: six 64-byte digit vectors, d1, d2,
// d3 of the block's first part, then of its second. A part is what one
// 64-byte code vector multiplies: for 4 bits the even values (low nibbles)
// and the odd values (high nibbles), for 8 bits values 0..63 and 64..127.
constexpr size_t kBlockFloats = 6 * 64 / 4;

// Rows of whole 128-value blocks, packed at a word boundary (the block loads
// are built from aligned 64-byte chunks and a word offset).
bool applies(const QuantMatrix& w) {
  return w.mode == QuantMode::affine && (w.bits == 4 || w.bits == 8) && w.cols % kBlock == 0 && w.cols > 0 &&
         (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128) &&
         reinterpret_cast<uintptr_t>(w.packed) % 4 == 0;
}

// Prepared row: [blocks][kBlockFloats] digits, [blocks] sx, [G] group sums.
size_t inputStride(size_t K, size_t G) { return (K / kBlock) * (kBlockFloats + 1) + G; }

// Byte of value i (of a block) in the prepared digits of digit 0.
inline size_t digitByte(size_t i, int bits) {
  return bits == 4 ? (i & 1) * 192 + i / 2 : (i / 64) * 192 + i % 64;
}

// The digits of one block in double precision: the fallback where the block's
// largest value is too small for a float reciprocal.
void blockDigitsExact(const float* xb, float peak, int bits, int8_t* d, float& sx) {
  const double inv = 127.0 / double(peak);
  sx = float(double(peak) / 127.0);
  for (size_t i = 0; i < kBlock; ++i) {
    const double t = double(xb[i]) * inv;
    const double d1 = std::rint(t), r1 = (t - d1) * 128.0;
    const double d2 = std::rint(r1), r2 = (r1 - d2) * 128.0;
    int8_t* at = d + digitByte(i, bits);
    at[0] = int8_t(d1);
    at[64] = int8_t(d2);
    at[128] = int8_t(std::rint(r2));
  }
}

void prepareRow(const float* x, size_t K, size_t groupSize, int bits, float* dst) {
  const size_t blocks = K / kBlock, vectorsPerGroup = groupSize / 16;
  int8_t* digits = reinterpret_cast<int8_t*>(dst);
  float* sx = dst + blocks * kBlockFloats;
  float* sums = sx + blocks;
  for (size_t g = 0; g < K / groupSize; ++g) {
    __m512 s = _mm512_setzero_ps();
    for (size_t v = 0; v < vectorsPerGroup; ++v) s = _mm512_add_ps(s, _mm512_loadu_ps(x + g * groupSize + v * 16));
    sums[g] = _mm512_reduce_add_ps(s);
  }
  const __m512 absMask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 inf = _mm512_set1_ps(__builtin_inff()), radix = _mm512_set1_ps(128.0f);
  // packs of four vectors leave dword 4L + q of a 64-value run holding values
  // 16q + 4L .. 16q + 4L + 3; `natural` puts them back in order. For 4 bits,
  // `split` then moves the even bytes of each 16 to its low 8 and `gather`
  // the even halves to the low 256 bits.
  const __m512i natural = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i split = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m512i gather = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  for (size_t b = 0; b < blocks; ++b) {
    const float* xb = x + b * kBlock;
    int8_t* d = digits + b * kBlockFloats * 4;
    __m512 v[8], peakv = _mm512_setzero_ps();
    __mmask16 bad = 0;
    for (int j = 0; j < 8; ++j) {
      v[j] = _mm512_loadu_ps(xb + 16 * j);
      const __m512 a = _mm512_and_ps(v[j], absMask);
      bad |= _mm512_cmp_ps_mask(a, inf, _CMP_NLT_UQ);  // infinite or NaN
      peakv = _mm512_max_ps(peakv, a);
    }
    const float peak = _mm512_reduce_max_ps(peakv);
    if (bad || peak == 0.0f) {
      // A non-finite value makes every product of this block NaN, as float arithmetic would.
      std::memset(d, 0, kBlockFloats * 4);
      sx[b] = bad ? __builtin_nanf("") : 0.0f;
      continue;
    }
    if (peak < 1e-30f) {
      blockDigitsExact(xb, peak, bits, d, sx[b]);
      continue;
    }
    sx[b] = peak / 127.0f;
    const __m512 inv = _mm512_set1_ps(127.0f / peak);
    for (int h = 0; h < 2; ++h) {
      __m512i q[3][4];
      for (int j = 0; j < 4; ++j) {
        // t - d1 and r1 - d2 are exact, so the three digits hold t to 2^-15.
        const __m512 t = _mm512_mul_ps(v[4 * h + j], inv);
        const __m512 d1 = _mm512_roundscale_ps(t, kNearest);
        const __m512 r1 = _mm512_mul_ps(_mm512_sub_ps(t, d1), radix);
        const __m512 d2 = _mm512_roundscale_ps(r1, kNearest);
        const __m512 r2 = _mm512_mul_ps(_mm512_sub_ps(r1, d2), radix);
        q[0][j] = _mm512_cvtps_epi32(d1);
        q[1][j] = _mm512_cvtps_epi32(d2);
        q[2][j] = _mm512_cvtps_epi32(r2);
      }
      for (int k = 0; k < 3; ++k) {
        const __m512i packed = _mm512_packs_epi16(_mm512_packs_epi32(q[k][0], q[k][1]), _mm512_packs_epi32(q[k][2], q[k][3]));
        const __m512i bytes = _mm512_permutexvar_epi32(natural, packed);
        if (bits == 4) {
          const __m512i halves = _mm512_permutexvar_epi64(gather, _mm512_shuffle_epi8(bytes, split));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k * 64 + 32 * h), _mm512_castsi512_si256(halves));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 192 + k * 64 + 32 * h), _mm512_extracti64x4_epi64(halves, 1));
        } else {
          _mm512_storeu_si512(d + h * 192 + k * 64, bytes);
        }
      }
    }
  }
}

const float* affineInputVnni(const QuantMatrix& w, const float* x, size_t M, size_t ldx,
                             std::vector<float>& buffer) {
  if (!applies(w)) return nullptr;
  const size_t K = w.cols, gs = size_t(w.groupSize), ld = inputStride(K, K / gs);
  if (buffer.size() < M * ld) buffer.resize(M * ld);
  for (size_t m = 0; m < M; ++m) prepareRow(x + m * ldx, K, gs, w.bits, buffer.data() + m * ld);
  return buffer.data();
}

// Per-call constants: which of a block's groups each lane of each part reads.
struct Lanes {
  __m512i wordHigh[2];  // bfloat16: word 2i + 1 = group of lane i
  __m512i wordLow[2];   // float16: word i = group of lane i
  __m512i lane[2];      // float32: lane i = group of lane i
  __mmask16 groupMask;  // the groups of one block
  unsigned groupsPerBlock;
  size_t codeAhead;   // rows between the packed rows in use and those prefetched
  size_t scaleAhead;  // the same for their scales and biases
};

Lanes makeLanes(int bits, size_t groupSize) {
  Lanes l;
  l.groupsPerBlock = unsigned(kBlock / groupSize);
  l.groupMask = __mmask16((1u << l.groupsPerBlock) - 1);
  for (int part = 0; part < 2; ++part) {
    alignas(64) int16_t words[32] = {};
    alignas(64) int16_t halves[32] = {};
    alignas(64) int32_t lanes[16];
    for (int i = 0; i < 16; ++i) {
      // First value of lane i within the block.
      const size_t value = bits == 4 ? size_t(8 * i) : size_t(64 * part + 4 * i);
      const int g = int(value / groupSize);
      words[2 * i + 1] = int16_t(g);
      halves[i] = int16_t(g);
      lanes[i] = g;
    }
    l.wordHigh[part] = _mm512_load_si512(words);
    l.wordLow[part] = _mm512_load_si512(halves);
    l.lane[part] = _mm512_load_si512(lanes);
  }
  return l;
}

// Lane scales of one block's part from the groups at `src` (groupsPerBlock values of T).
template <FloatType T>
inline __m512 blockScales(const void* src, const Lanes& l, int part) {
  if constexpr (T == FloatType::float32) {
    const __m512 v = _mm512_maskz_loadu_ps(l.groupMask, src);
    return _mm512_permutexvar_ps(l.lane[part], v);
  } else {
    // Only the low words are read, so the upper part may stay undefined.
    const __m512i v = _mm512_castsi128_si512(_mm_maskz_loadu_epi16(__mmask8(l.groupMask), src));
    if constexpr (T == FloatType::bfloat16) {
      // The bfloat16 pattern in the high half of each lane is the float.
      return _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(__mmask32(0xaaaaaaaau), l.wordHigh[part], v));
    } else {
      return _mm512_cvtph_ps(_mm512_castsi512_si256(_mm512_permutexvar_epi16(l.wordLow[part], v)));
    }
  }
}

// 16 values of T from src as floats (n < 16: the first n, zeros after).
template <FloatType T>
inline __m512 loadFloats(const void* src, __mmask16 m) {
  if constexpr (T == FloatType::float32) {
    return _mm512_maskz_loadu_ps(m, src);
  } else if constexpr (T == FloatType::bfloat16) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, src)), 16));
  } else {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, src));
  }
}

// sum_g b_g X_g over a row's G biases (of T) and the group sums.
template <FloatType T>
inline __m512 biasTerm(const uint8_t* bias, const float* sums, size_t G) {
  constexpr size_t item = T == FloatType::float32 ? 4 : 2;
  __m512 acc = _mm512_setzero_ps();
  size_t g = 0;
  for (; g + 16 <= G; g += 16)
    acc = _mm512_fmadd_ps(loadFloats<T>(bias + g * item, 0xffff), _mm512_loadu_ps(sums + g), acc);
  if (g < G) {
    const __mmask16 m = __mmask16((1u << (G - g)) - 1);
    acc = _mm512_fmadd_ps(loadFloats<T>(bias + g * item, m), _mm512_maskz_loadu_ps(m, sums + g), acc);
  }
  return acc;
}

// out[0..3] = the lane sums of a, b, c and d.
inline void hsum4(__m512 a, __m512 b, __m512 c, __m512 d, float* out) {
  const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
  const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xee));
  __m512 s = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xdd));
  s = _mm512_add_ps(s, _mm512_permute_ps(s, 0x4e));
  s = _mm512_add_ps(s, _mm512_permute_ps(s, 0xb1));
  const __m512 picked = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), s);
  _mm_storeu_ps(out, _mm512_castps512_ps128(picked));
}

// The exact integer sum of one code vector against the three digit vectors
// of its part, I = (I1 * 128 + I2) * 128 + I3.
inline __m512i digitSum(__m512i codes, const __m512i* e) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i i1 = _mm512_dpbusd_epi32(zero, codes, e[0]);
  const __m512i i2 = _mm512_dpbusd_epi32(zero, codes, e[1]);
  const __m512i i3 = _mm512_dpbusd_epi32(zero, codes, e[2]);
  return _mm512_add_epi32(_mm512_slli_epi32(_mm512_add_epi32(_mm512_slli_epi32(i1, 7), i2), 7), i3);
}

// As digitSum for the two nibble vectors of a 4-bit block (parts 0 and 1),
// as three short chains so that the blocks of four rows overlap.
inline __m512i nibbleSum(__m512i lo, __m512i hi, const __m512i* e) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i i1 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, e[0]), hi, e[3]);
  const __m512i i2 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, e[1]), hi, e[4]);
  const __m512i i3 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, e[2]), hi, e[5]);
  return _mm512_add_epi32(_mm512_slli_epi32(_mm512_add_epi32(_mm512_slli_epi32(i1, 7), i2), 7), i3);
}

// R weight rows from n against MX prepared x rows. Shifted: the packed rows
// start `shift` words past a 64-byte boundary (weights mapped from a file);
// each 64-byte chunk is then put together from two aligned loads, since loads
// that straddle two cache lines held the memory stream back by a fifth.
template <int Bits, FloatType T, int R, int MX, bool Shifted>
void rowsT(const QuantMatrix& w, const Lanes& lanes, size_t n, size_t n1, const float* input, size_t ldIn, float* out,
           size_t ldo, unsigned shift) {
  constexpr int C = R * MX;
  constexpr size_t item = T == FloatType::float32 ? 4 : 2;
  constexpr int chunksPerBlock = Bits / 4;
  const size_t K = w.cols, G = K / size_t(w.groupSize), blocks = K / kBlock, rowBytes = K * Bits / 8;
  const size_t chunks = blocks * chunksPerBlock;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(w.packed) + n * rowBytes;
  const uint8_t* scales = static_cast<const uint8_t*>(w.scales) + n * G * item;
  const uint8_t* biases = static_cast<const uint8_t*>(w.biases) + n * G * item;
  // Each thread streams its own rows: ask for the rows two steps ahead while
  // these are decoded, only where they are still this call's (rows of another
  // thread's range would be read from memory twice).
  const bool prefetch = n + lanes.codeAhead + size_t(R) <= n1;
  // Their scales and biases further ahead, past the range too (a line or two
  // per step): no hardware stream picks up these short runs in time, and
  // waiting on them held a thread at half the memory stream.
  if (n + lanes.scaleAhead + size_t(R) <= w.rows) {
    const size_t from = lanes.scaleAhead * G * item, bytes = size_t(R) * G * item;
    for (const uint8_t* base : {scales, biases}) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(base) + from;
      for (uintptr_t line = start & ~uintptr_t(63); line < start + bytes; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  const __m512i low = _mm512_set1_epi8(15);
  // Every loop over acc is unrolled, so that it stays in registers.
  __m512 acc[C];
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) acc[c] = _mm512_setzero_ps();
  const uint8_t* ahead = p + lanes.codeAhead * rowBytes;
  // Shifted rows: word i of a chunk is word shift + i of the aligned pair (chunk, next chunk).
  const __m512i join = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                        _mm512_set1_epi32(int(shift)));
  const __mmask16 tail = __mmask16((1u << shift) - 1);
  __m512i chunk[R];
  if constexpr (Shifted) {
    // The first aligned chunk of each row, without the words before the row.
    for (int r = 0; r < R; ++r)
      chunk[r] = _mm512_maskz_loadu_epi32(__mmask16(~tail), p + size_t(r) * rowBytes - 4 * shift);
  }
  auto load = [&](int r, size_t ci) {
    if (prefetch) __builtin_prefetch(ahead + size_t(r) * rowBytes + ci * 64);
    if constexpr (Shifted) {
      const uint8_t* next = p + size_t(r) * rowBytes + (ci + 1) * 64 - 4 * shift;
      // The last chunk needs only the row's own words of the chunk after it.
      const __m512i following = ci + 1 < chunks ? _mm512_load_si512(next) : _mm512_maskz_loadu_epi32(tail, next);
      const __m512i v = _mm512_permutex2var_epi32(chunk[r], join, following);
      chunk[r] = following;
      return v;
    } else {
      return _mm512_load_si512(p + size_t(r) * rowBytes + ci * 64);
    }
  };
  for (size_t b = 0; b < blocks; ++b) {
    __m512i codes[R][2];
    __m512 s[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      if constexpr (Bits == 4) {
        const __m512i v = load(r, b);
        codes[r][0] = _mm512_and_si512(v, low);
        codes[r][1] = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
      } else {
        codes[r][0] = load(r, 2 * b);
        codes[r][1] = load(r, 2 * b + 1);
      }
      const uint8_t* sp = scales + (size_t(r) * G + b * lanes.groupsPerBlock) * item;
      s[r][0] = blockScales<T>(sp, lanes, 0);
      if constexpr (Bits == 8) s[r][1] = blockScales<T>(sp, lanes, 1);
    }
#pragma GCC unroll 4
    for (int m = 0; m < MX; ++m) {
      const __m512i* e = reinterpret_cast<const __m512i*>(input + size_t(m) * ldIn + b * kBlockFloats);
      __m512i d[6];
      for (int k = 0; k < 6; ++k) d[k] = _mm512_loadu_si512(e + k);
      const __m512 sx = _mm512_set1_ps(input[size_t(m) * ldIn + blocks * kBlockFloats + b]);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        __m512 f;
        if constexpr (Bits == 4) {
          f = _mm512_mul_ps(_mm512_cvtepi32_ps(nibbleSum(codes[r][0], codes[r][1], d)), s[r][0]);
        } else {
          f = _mm512_fmadd_ps(_mm512_cvtepi32_ps(digitSum(codes[r][0], d)), s[r][0],
                              _mm512_mul_ps(_mm512_cvtepi32_ps(digitSum(codes[r][1], d + 3)), s[r][1]));
        }
        acc[r * MX + m] = _mm512_fmadd_ps(f, sx, acc[r * MX + m]);
      }
    }
  }
  const __m512 unit = _mm512_set1_ps(1.0f / 16384.0f);
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) {
    const int r = c / MX, m = c % MX;
    const float* sums = input + size_t(m) * ldIn + blocks * (kBlockFloats + 1);
    acc[c] = _mm512_fmadd_ps(acc[c], unit, biasTerm<T>(biases + size_t(r) * G * item, sums, G));
  }
  if constexpr (R == 4 && MX == 1) {
    alignas(16) float sums4[4];
    hsum4(acc[0], acc[1], acc[2], acc[3], sums4);
    std::memcpy(out + n, sums4, sizeof sums4);
  } else {
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) out[size_t(c % MX) * ldo + n + size_t(c / MX)] = _mm512_reduce_add_ps(acc[c]);
  }
}

template <int Bits, FloatType T, bool Shifted>
void matvecT(const QuantMatrix& w, const float* input, size_t M, float* out, size_t ldo, size_t n0, size_t n1,
             unsigned shift) {
  constexpr int R = 4;
  const size_t K = w.cols, G = K / size_t(w.groupSize), ldIn = inputStride(K, G);
  Lanes lanes = makeLanes(Bits, size_t(w.groupSize));
  // At least a kilobyte and four steps ahead; the first rows' lines at once.
  constexpr size_t item = T == FloatType::float32 ? 4 : 2;
  lanes.scaleAhead = std::max<size_t>(4 * R, (1024 / (G * item) + R - 1) / R * R);
  const size_t first = std::min(n1, n0 + lanes.scaleAhead);
  for (const void* base : {w.scales, w.biases}) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(base) + n0 * G * item;
    const uintptr_t end = reinterpret_cast<uintptr_t>(base) + first * G * item;
    for (uintptr_t line = start & ~uintptr_t(63); line < end; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
  // Two steps ahead: further gained nothing measurable.
  lanes.codeAhead = 2 * R;
  if (M == 1) {
    size_t n = n0;
    for (; n + R <= n1; n += R) rowsT<Bits, T, R, 1, Shifted>(w, lanes, n, n1, input, ldIn, out, ldo, shift);
    for (; n < n1; ++n) rowsT<Bits, T, 1, 1, Shifted>(w, lanes, n, n1, input, ldIn, out, ldo, shift);
    return;
  }
  for (size_t n = n0; n < n1; ++n) {
    for (size_t m0 = 0; m0 < M; m0 += 4) {
      const float* in = input + m0 * ldIn;
      float* o = out + m0 * ldo;
      switch (std::min<size_t>(4, M - m0)) {
        case 1: rowsT<Bits, T, 1, 1, Shifted>(w, lanes, n, n1, in, ldIn, o, ldo, shift); break;
        case 2: rowsT<Bits, T, 1, 2, Shifted>(w, lanes, n, n1, in, ldIn, o, ldo, shift); break;
        case 3: rowsT<Bits, T, 1, 3, Shifted>(w, lanes, n, n1, in, ldIn, o, ldo, shift); break;
        default: rowsT<Bits, T, 1, 4, Shifted>(w, lanes, n, n1, in, ldIn, o, ldo, shift); break;
      }
    }
  }
}

template <int Bits, bool Shifted>
void matvecTOfType(const QuantMatrix& w, const float* input, size_t M, float* out, size_t ldo, size_t n0, size_t n1,
                   unsigned shift) {
  switch (w.scaleType) {
    case FloatType::float32: return matvecT<Bits, FloatType::float32, Shifted>(w, input, M, out, ldo, n0, n1, shift);
    case FloatType::float16: return matvecT<Bits, FloatType::float16, Shifted>(w, input, M, out, ldo, n0, n1, shift);
    case FloatType::bfloat16: return matvecT<Bits, FloatType::bfloat16, Shifted>(w, input, M, out, ldo, n0, n1, shift);
  }
}

const QuantKernels* plain = nullptr;

const float* affineInputEntry(const QuantMatrix& w, const float* x, size_t M, size_t ldx, std::vector<float>& buffer) {
  if (applies(w)) return affineInputVnni(w, x, M, ldx, buffer);
  return plain->affineInput(w, x, M, ldx, buffer);
}

void affineMatvecTEntry(const QuantMatrix& w, const float* input, size_t M, float* out, size_t ldo, size_t n0,
                        size_t n1) {
  if (!applies(w)) return plain->affineMatvecT(w, input, M, out, ldo, n0, n1);
  // Rows are whole 64-byte multiples, so all share the matrix's offset from a boundary.
  const unsigned shift = unsigned(reinterpret_cast<uintptr_t>(w.packed) % 64) / 4;
  if (w.bits == 4)
    return shift ? matvecTOfType<4, true>(w, input, M, out, ldo, n0, n1, shift)
                 : matvecTOfType<4, false>(w, input, M, out, ldo, n0, n1, 0);
  return shift ? matvecTOfType<8, true>(w, input, M, out, ldo, n0, n1, shift)
               : matvecTOfType<8, false>(w, input, M, out, ldo, n0, n1, 0);
}

QuantKernels makeTable() {
  plain = &quantKernelsAvx512();
  QuantKernels t = *plain;
  t.affineInput = affineInputEntry;
  t.affineMatvecT = affineMatvecTEntry;
  return t;
}

}  // namespace

const QuantKernels& quantKernelsAvx512Vnni() {
  static const QuantKernels table = makeTable();
  return table;
}

}  // namespace mx::cpu
