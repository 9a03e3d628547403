// AVX-512 VNNI decode product of a few x rows with affine 4-bit rows [N, K].
//
// Each 128-value block of an x row becomes three int8 digits per value,
// x = sx * (d1 + d2 / 128 + d3 / 128^2) with sx = max|x| / 127 over the block
// (|d1| <= 127, |d2|, |d3| <= 64), which holds x to 2^-22 of the block's
// largest value. The 4-bit codes are already unsigned bytes once split into
// nibbles, so vpdpbusd sums code x digit products exactly in int32: one
// instruction covers 64 weights of a digit, where the float path spends four
// decodes and four FMAs. Per block and lane (8 weights, inside one group):
//   I = (I1 * 128 + I2) * 128 + I3  (|I| < 2^28, exact in int32),
// and the row sum is sum_blocks sx_b * 2^-14 * sum_lanes s_g(lane) * I, plus
// the bias term sum_g b_g X_g over the group sums X_g of x.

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
// Floats per block of the prepared input: six 64-byte digit vectors (d1, d2,
// d3 of the even values, then of the odd values: the low and high nibbles).
constexpr size_t kBlockFloats = 6 * 64 / 4;

// Rows of whole 128-value blocks, packed at a word boundary (the block loads
// are built from aligned 64-byte chunks and a word offset).
bool applies(const QuantMatrix& w) {
  return w.mode == QuantMode::affine && w.bits == 4 && w.cols % kBlock == 0 && w.cols > 0 &&
         (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128) &&
         reinterpret_cast<uintptr_t>(w.packed) % 4 == 0;
}

// Prepared row: [blocks][kBlockFloats] digits, [blocks] sx, [G] group sums.
size_t inputStride(size_t K, size_t G) { return (K / kBlock) * (kBlockFloats + 1) + G; }

// The digits of one block in double precision: the fallback where the block's
// largest value is too small for a float reciprocal.
void blockDigitsExact(const float* xb, float peak, int8_t* d, float& sx) {
  const double inv = 127.0 / double(peak);
  sx = float(double(peak) / 127.0);
  for (size_t i = 0; i < kBlock; ++i) {
    const double t = double(xb[i]) * inv;
    const double d1 = std::rint(t), r1 = (t - d1) * 128.0;
    const double d2 = std::rint(r1), r2 = (r1 - d2) * 128.0;
    // Value i sits in byte i / 2 of the block's packed codes, in the low nibble when i is even.
    int8_t* half = d + (i & 1) * 192 + i / 2;
    half[0] = int8_t(d1);
    half[64] = int8_t(d2);
    half[128] = int8_t(std::rint(r2));
  }
}

void prepareRow(const float* x, size_t K, size_t groupSize, float* dst) {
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
  // Bytes 0, 2, .., 14 (the even values), then 1, 3, .., 15.
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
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
      blockDigitsExact(xb, peak, d, sx[b]);
      continue;
    }
    sx[b] = peak / 127.0f;
    const __m512 inv = _mm512_set1_ps(127.0f / peak);
    for (int j = 0; j < 8; ++j) {
      // t - d1 and r1 - d2 are exact, so the three digits hold t to 2^-15.
      const __m512 t = _mm512_mul_ps(v[j], inv);
      const __m512 d1 = _mm512_roundscale_ps(t, kNearest);
      const __m512 r1 = _mm512_mul_ps(_mm512_sub_ps(t, d1), radix);
      const __m512 d2 = _mm512_roundscale_ps(r1, kNearest);
      const __m512 r2 = _mm512_mul_ps(_mm512_sub_ps(r1, d2), radix);
      const __m512 parts[3] = {d1, d2, r2};
      for (int k = 0; k < 3; ++k) {
        const __m128i bytes = _mm_shuffle_epi8(_mm512_cvtepi32_epi8(_mm512_cvtps_epi32(parts[k])), split);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + k * 64 + 8 * j), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 192 + k * 64 + 8 * j), _mm_unpackhi_epi64(bytes, bytes));
      }
    }
  }
}

const float* affineInputVnni(const QuantMatrix& w, const float* x, size_t M, size_t ldx,
                             std::vector<float>& buffer) {
  if (!applies(w)) return nullptr;
  const size_t K = w.cols, gs = size_t(w.groupSize), ld = inputStride(K, K / gs);
  if (buffer.size() < M * ld) buffer.resize(M * ld);
  for (size_t m = 0; m < M; ++m) prepareRow(x + m * ldx, K, gs, buffer.data() + m * ld);
  return buffer.data();
}

// n scale (or bias) values of a row from `offset` as floats.
void loadScales(const void* src, FloatType t, size_t offset, size_t n, float* dst) {
  size_t i = 0;
  switch (t) {
    case FloatType::float32:
      std::memcpy(dst, static_cast<const float*>(src) + offset, n * 4);
      return;
    case FloatType::float16: {
      const uint16_t* s = static_cast<const uint16_t*>(src) + offset;
      for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))));
      if (i < n) {
        const __mmask16 m = __mmask16((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(dst + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, s + i)));
      }
      return;
    }
    case FloatType::bfloat16: {
      const uint16_t* s = static_cast<const uint16_t*>(src) + offset;
      for (; i + 16 <= n; i += 16) {
        const __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
        _mm512_storeu_ps(dst + i, _mm512_castsi512_ps(_mm512_slli_epi32(v, 16)));
      }
      // A row of 896 has 14 groups: the tail is most of the work, one masked step.
      if (i < n) {
        const __mmask16 m = __mmask16((1u << (n - i)) - 1);
        const __m512i v = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, s + i));
        _mm512_mask_storeu_ps(dst + i, m, _mm512_castsi512_ps(_mm512_slli_epi32(v, 16)));
      }
      return;
    }
  }
}

float dot(const float* a, const float* b, size_t n) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  if (i < n) {
    const __mmask16 m = __mmask16((1u << (n - i)) - 1);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

// R weight rows from n against MX prepared x rows; sc and bi hold R rows of
// G floats (plus 16 of padding) each. Shifted: the packed rows start `shift`
// words past a 64-byte boundary (weights mapped from a file); each block is
// then put together from two aligned loads, since loads that straddle two
// cache lines held the memory stream back by a fifth.
template <int GS, int R, int MX, bool Shifted>
void rowsT(const QuantMatrix& w, size_t n, size_t n1, const float* input, size_t ldIn, float* sc, float* bi,
           size_t ldS, float* out, size_t ldo, unsigned shift) {
  constexpr int C = R * MX;
  const size_t K = w.cols, G = K / size_t(GS), blocks = K / kBlock, rowBytes = K / 2;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(w.packed) + n * rowBytes;
  // Each thread streams its own rows: ask for the rows two steps ahead while
  // these are decoded, only where they are still this call's (rows of another
  // thread's range would be read from memory twice).
  const bool prefetch = n + 3 * size_t(R) <= n1;
  if (prefetch) {
    // Their scales and biases too: no hardware stream picks up these short
    // runs in time, and waiting on them cost a fifth of the product.
    const size_t item = w.scaleType == FloatType::float32 ? 4 : 2;
    const size_t from = (n + 2 * size_t(R)) * G * item, bytes = size_t(R) * G * item;
    for (const void* base : {w.scales, w.biases}) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(base) + from;
      for (uintptr_t line = start & ~uintptr_t(63); line < start + bytes; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  for (int r = 0; r < R; ++r) {
    loadScales(w.scales, w.scaleType, (n + size_t(r)) * G, G, sc + size_t(r) * ldS);
    loadScales(w.biases, w.scaleType, (n + size_t(r)) * G, G, bi + size_t(r) * ldS);
  }
  // Lane i of a block holds values 8i .. 8i + 7: group 8i / GS of the block's first.
  const __m512i lanes = _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                                             _mm512_set1_epi32(8)),
                                          __builtin_ctz(unsigned(GS)));
  const __m512i low = _mm512_set1_epi8(15);
  __m512 acc[C];
  for (int c = 0; c < C; ++c) acc[c] = _mm512_setzero_ps();
  const uint8_t* ahead = p + 2 * size_t(R) * rowBytes;
  // Shifted rows: word i of a block is word shift + i of the aligned pair (chunk, next chunk).
  const __m512i join = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                        _mm512_set1_epi32(int(shift)));
  const __mmask16 tail = __mmask16((1u << shift) - 1);
  __m512i chunk[R];
  if constexpr (Shifted) {
    // The first aligned chunk of each row, without the words before the row.
    for (int r = 0; r < R; ++r)
      chunk[r] = _mm512_maskz_loadu_epi32(__mmask16(~tail), p + size_t(r) * rowBytes - 4 * shift);
  }
  for (size_t b = 0; b < blocks; ++b) {
    __m512i lo[R], hi[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      if (prefetch) __builtin_prefetch(ahead + size_t(r) * rowBytes + b * 64);
      __m512i v;
      if constexpr (Shifted) {
        const uint8_t* next = p + size_t(r) * rowBytes + (b + 1) * 64 - 4 * shift;
        // The last block needs only the row's own words of the chunk after it.
        const __m512i following = b + 1 < blocks ? _mm512_load_si512(next) : _mm512_maskz_loadu_epi32(tail, next);
        v = _mm512_permutex2var_epi32(chunk[r], join, following);
        chunk[r] = following;
      } else {
        v = _mm512_load_si512(p + size_t(r) * rowBytes + b * 64);
      }
      lo[r] = _mm512_and_si512(v, low);
      hi[r] = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
    }
#pragma GCC unroll 4
    for (int m = 0; m < MX; ++m) {
      const int8_t* d = reinterpret_cast<const int8_t*>(input + size_t(m) * ldIn + b * kBlockFloats);
      const __m512i e1 = _mm512_loadu_si512(d), e2 = _mm512_loadu_si512(d + 64), e3 = _mm512_loadu_si512(d + 128);
      const __m512i o1 = _mm512_loadu_si512(d + 192), o2 = _mm512_loadu_si512(d + 256),
                    o3 = _mm512_loadu_si512(d + 320);
      const __m512 sx = _mm512_set1_ps(input[size_t(m) * ldIn + blocks * kBlockFloats + b]);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        // Three independent chains, so the loads of later blocks are not held up behind them.
        const __m512i zero = _mm512_setzero_si512();
        const __m512i i1 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo[r], e1), hi[r], o1);
        const __m512i i2 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo[r], e2), hi[r], o2);
        const __m512i i3 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo[r], e3), hi[r], o3);
        const __m512i t = _mm512_add_epi32(_mm512_slli_epi32(_mm512_add_epi32(_mm512_slli_epi32(i1, 7), i2), 7), i3);
        const __m512 s = _mm512_permutexvar_ps(lanes, _mm512_loadu_ps(sc + size_t(r) * ldS + b * kBlock / GS));
        acc[r * MX + m] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(t), sx), s, acc[r * MX + m]);
      }
    }
  }
  for (int c = 0; c < C; ++c) {
    const int r = c / MX, m = c % MX;
    const float bias = dot(bi + size_t(r) * ldS, input + size_t(m) * ldIn + blocks * (kBlockFloats + 1), G);
    out[size_t(m) * ldo + n + size_t(r)] = _mm512_reduce_add_ps(acc[c]) * (1.0f / 16384.0f) + bias;
  }
}

template <int GS, bool Shifted>
void matvecT(const QuantMatrix& w, const float* input, size_t M, float* out, size_t ldo, size_t n0, size_t n1,
             unsigned shift) {
  constexpr int R = 4;
  thread_local std::vector<float> buffer;
  const size_t K = w.cols, G = K / size_t(GS), ldIn = inputStride(K, G), ldS = G + 16;
  if (buffer.size() < 2 * R * ldS) buffer.assign(2 * R * ldS, 0.0f);
  float* sc = buffer.data();
  float* bi = sc + R * ldS;
  if (M == 1) {
    size_t n = n0;
    for (; n + R <= n1; n += R) rowsT<GS, R, 1, Shifted>(w, n, n1, input, ldIn, sc, bi, ldS, out, ldo, shift);
    for (; n < n1; ++n) rowsT<GS, 1, 1, Shifted>(w, n, n1, input, ldIn, sc, bi, ldS, out, ldo, shift);
    return;
  }
  for (size_t n = n0; n < n1; ++n) {
    for (size_t m0 = 0; m0 < M; m0 += 4) {
      const float* in = input + m0 * ldIn;
      float* o = out + m0 * ldo;
      switch (std::min<size_t>(4, M - m0)) {
        case 1: rowsT<GS, 1, 1, Shifted>(w, n, n1, in, ldIn, sc, bi, ldS, o, ldo, shift); break;
        case 2: rowsT<GS, 1, 2, Shifted>(w, n, n1, in, ldIn, sc, bi, ldS, o, ldo, shift); break;
        case 3: rowsT<GS, 1, 3, Shifted>(w, n, n1, in, ldIn, sc, bi, ldS, o, ldo, shift); break;
        default: rowsT<GS, 1, 4, Shifted>(w, n, n1, in, ldIn, sc, bi, ldS, o, ldo, shift); break;
      }
    }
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
  if (shift != 0) {
    switch (w.groupSize) {
      case 32: return matvecT<32, true>(w, input, M, out, ldo, n0, n1, shift);
      case 64: return matvecT<64, true>(w, input, M, out, ldo, n0, n1, shift);
      default: return matvecT<128, true>(w, input, M, out, ldo, n0, n1, shift);
    }
  }
  switch (w.groupSize) {
    case 32: return matvecT<32, false>(w, input, M, out, ldo, n0, n1, 0);
    case 64: return matvecT<64, false>(w, input, M, out, ldo, n0, n1, 0);
    default: return matvecT<128, false>(w, input, M, out, ldo, n0, n1, 0);
  }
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
