/*
 * Packs float weight rows into bit-packed codes with one scale per group (plus a bias for affine),
 * unpacks them again, and multiplies float inputs by such weights. Every entry point checks the
 * mode's bits and group size, picks a kernel table by the active instruction set, and spreads rows
 * or columns over the shared worker pool. quantizedMatmul first brings x to float32 rows. Inputs
 * with fewer than kPanelMinRows rows go to productDecode, which reads packed weights through
 * matvec kernels, and larger ones to productPanels, which dequantizes blocks and runs a panel
 * product. Results are built in float32 and converted at the end when another type is requested.
 */
#include "Platform/Array/Cpu/Quant.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/QuantFormats.h"
#include "Platform/Array/Cpu/QuantKernels.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace mx::cpu {
namespace {

using namespace quant;

// Below this many rows of x the product streams the packed weights once and
// decodes them in registers; from here on it reuses dequantized panels.
constexpr size_t kPanelMinRows = 16;
// Depth of a dequantized panel: kPanelDepth x panelWidth floats stay in L1.
constexpr size_t kPanelDepth = 128;

// Grows but never shrinks, so a reused buffer keeps its largest size; the pointer is valid until
// the next resize.
float* grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// One group of an affine row: the rule of the checkpoint format.
void quantizeAffineGroup(const float* w, size_t n, int bits, uint32_t* codes, float& scaleOut,
                         float& biasOut) {
  float lo = w[0], hi = w[0];
  for (size_t i = 1; i < n; ++i) {
    lo = std::min(lo, w[i]);
    hi = std::max(hi, w[i]);
  }
  // levels is the top code, 15 for 4 bits; the 1e-7 floor keeps a constant group from dividing by
  // zero.
  const float levels = float((1 << bits) - 1);
  float scale = std::max((hi - lo) / levels, 1e-7f);
  // The endpoint of larger magnitude becomes the bias with code 0, and the scale is snapped so it
  // is a whole number of steps away. With 4 bits, lo -3 and hi 1.5: scale 0.3, q0 -10, bias -3, so
  // -3 codes to 0 and 1.5 to 15. With lo -1 and hi 3 the scale turns negative: q0 = rint(3 /
  // -0.2667) = -11, scale 3 / -11, bias 3, so 3 codes to 0 and -1 to 14.7, rounded to 15.
  const bool lowEdge = std::fabs(lo) > std::fabs(hi);
  if (!lowEdge) scale = -scale;
  const float edge = lowEdge ? lo : hi;
  const float q0 = std::rint(edge / scale);
  float bias = 0.0f;
  // If the edge rounds to code zero, bias stays 0 and the unsnapped scale is kept.
  if (q0 != 0.0f) {
    scale = edge / q0;
    bias = edge;
  }
  for (size_t i = 0; i < n; ++i) {
    const float q = std::rint((w[i] - bias) / scale);
    // NaN (from NaN or infinite weights) becomes 0 rather than an undefined cast.
    codes[i] = q >= 0.0f ? uint32_t(std::min(q, levels)) : 0u;
  }
  scaleOut = scale;
  biasOut = bias;
}

// Each code takes bits consecutive bits, filling each 32-bit word from its low end; the row is
// zeroed first because codes are OR-ed in.
void packCodes(const uint32_t* codes, size_t n, int bits, uint32_t* row) {
  std::fill(row, row + packedWordsPerRow(n, bits), 0u);
  for (size_t i = 0; i < n; ++i) {
    const size_t bit = i * size_t(bits), word = bit >> 5, shift = bit & 31;
    row[word] |= codes[i] << shift;
    // A code that crosses a word boundary spills into the next word: with 3 bits, code 10 starts
    // at bit 30, so its low two bits top off word 0 and its last bit lands at bit 0 of word 1.
    if (shift + size_t(bits) > 32) row[word + 1] |= codes[i] >> (32 - shift);
  }
}

void quantizeRow(const float* w, size_t cols, QuantMode mode, int bits, int groupSize,
                 uint32_t* packed, void* scales, void* biases, FloatType scaleType,
                 const float* globalScale, size_t groupBase, uint32_t* codes) {
  // quantize checks that cols is a multiple of groupSize, so the groups tile the row exactly;
  // groupBase is the row's first group in the whole matrix and indexes scales and biases.
  const size_t gs = size_t(groupSize), groups = cols / gs;
  uint8_t* scaleBytes = static_cast<uint8_t*>(scales);
  for (size_t g = 0; g < groups; ++g) {
    const float* wg = w + g * gs;
    uint32_t* cg = codes + g * gs;
    if (mode == QuantMode::affine) {
      float s, b;
      quantizeAffineGroup(wg, gs, bits, cg, s, b);
      storeFloat(scales, scaleType, groupBase + g, s);
      storeFloat(biases, scaleType, groupBase + g, b);
      continue;
    }
    // The other modes use only the group's largest magnitude and store a one-byte scale; biases is
    // not written.
    float absmax = 0.0f;
    for (size_t i = 0; i < gs; ++i) absmax = std::max(absmax, std::fabs(wg[i]));
    float scale;
    if (mode == QuantMode::nvfp4) {
      const float global = globalScale ? *globalScale : 1.0f;
      const uint8_t s = floatToFp8(absmax / 6.0f / global);
      scaleBytes[groupBase + g] = s;
      // The working scale is rebuilt from the stored byte rather than the exact ratio, so codes
      // are chosen against the scale actually stored; a given globalScale multiplies into it.
      scale = fp8ToFloat(s) * global;
    } else {
      // Rounded up to a power of two so that the largest value does not saturate.
      const uint8_t s = e8m0Ceil(absmax / (mode == QuantMode::mxfp8 ? 448.0f : 6.0f));
      scaleBytes[groupBase + g] = s;
      scale = e8m0ToFloat(s);
    }
    // An all-zero group gives scale 0, and inv 0 then maps every value to 0.
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    for (size_t i = 0; i < gs; ++i) {
      // Division by a power of two is exact; nvfp4 divides for the nearest code.
      const float v = mode == QuantMode::nvfp4 ? (scale > 0.0f ? wg[i] / scale : 0.0f) : wg[i] * inv;
      cg[i] = mode == QuantMode::mxfp8 ? floatToFp8(v) : floatToFp4(v);
    }
  }
  packCodes(codes, cols, bits, packed);
}

size_t threads() { return platform::WorkerPool::shared().threadCount(); }

// x as float32 rows: the caller's buffer when it already is, else converted.
const float* floatRows(const QuantKernels& kt, const void* x, FloatType xType, size_t M, size_t K,
                       size_t ldx, std::vector<float>& buffer, size_t& ld) {
  // float32 input is used in place with the caller's stride; other types are converted into buffer
  // with stride K, and ld tells the caller which stride applies.
  if (xType == FloatType::float32) {
    ld = ldx;
    return static_cast<const float*>(x);
  }
  float* dst = grow(buffer, M * K);
  const size_t es = floatTypeSize(xType);
  // About 16384 elements per task: K 4096 gives 4 rows per task.
  platform::WorkerPool::shared().parallelFor(M, std::max<size_t>(1, 16384 / std::max<size_t>(K, 1)),
                                             [&](size_t b, size_t e) {
    for (size_t m = b; m < e; ++m)
      kt.toFloat(static_cast<const uint8_t*>(x) + m * ldx * es, xType, K, dst + m * K);
  });
  ld = K;
  return dst;
}

void productDecode(const QuantKernels& kt, const float* x, size_t M, size_t ldx,
                   const QuantMatrix& w, bool transpose, float* out, size_t N) {
  auto& pool = platform::WorkerPool::shared();
  // Three paths: transposed with an affine prepass, transposed generic, and a column-chunk product
  // that can also split K.
  if (transpose && kt.affineInput) {
    thread_local std::vector<float> inputBuffer;
    // A null return from affineInput falls through to the generic transposed path.
    if (const float* input = kt.affineInput(w, x, M, ldx, inputBuffer)) {
      // Ranges of at least 64 rows, about eight per thread: the kernels prefetch
      // only inside their range, so short ranges would start cold.
      const size_t grain = std::max<size_t>(16, std::min<size_t>(64, N / (threads() * 8)));
      pool.parallelFor(N, grain, [&](size_t b, size_t e) { kt.affineMatvecT(w, input, M, out, N, b, e); });
      return;
    }
  }
  if (transpose) {
    // Many small chunks: threads that start late or get descheduled take fewer.
    const size_t grain = std::max<size_t>(4, N / (threads() * 32));
    thread_local std::vector<float> buffer;
    size_t ld = 0;
    // ld is the row stride of whatever matvecTInput returns, so matvecT reads xs with it, not ldx.
    const float* xs = kt.matvecTInput(w, x, M, ldx, buffer, ld);
    pool.parallelFor(N, grain, [&](size_t b, size_t e) {
      kt.matvecT(w, xs, M, ld, out, N, b, e);
    });
    return;
  }
  // Column chunks, 64 at a time so that groups and vector lanes stay whole.
  const size_t chunks = (N + 63) / 64;
  const size_t K = w.rows;
  // Too few columns to occupy the threads (attention over a cache: N is the
  // head size, K the cached length): split the rows too and add the parts.
  const size_t parts = chunks >= 2 * threads() ? 1 : std::min(threads(), std::max<size_t>(1, K / 256));
  if (parts <= 1) {
    const size_t grain = std::max<size_t>(1, chunks / (threads() * 4));
    pool.parallelFor(chunks, grain, [&](size_t b, size_t e) {
      kt.matvecN(w, x, M, ldx, out, N, b * 64, std::min(N, e * 64));
    });
    return;
  }
  // Part 0 writes straight into out and each later part gets its own M x N slice, so no two tasks
  // write the same floats.
  std::vector<float> partial((parts - 1) * M * N);
  const size_t rowsPerPart = (K + parts - 1) / parts;
  const size_t groupsPerRow = w.cols / size_t(w.groupSize), words = packedWordsPerRow(w.cols, w.bits);
  const size_t scaleBytes = w.mode == QuantMode::affine ? floatTypeSize(w.scaleType) : 1;
  pool.parallelFor(parts * chunks, 1, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t) {
      const size_t part = t / chunks, chunk = t % chunks;
      const size_t k0 = part * rowsPerPart, k1 = std::min(K, k0 + rowsPerPart);
      // sub views rows k0..k1: packed moves by whole packed rows, scales and biases by the row's
      // groups times the entry size (floatTypeSize(scaleType) for affine, one byte otherwise), and
      // x by k0 columns so each part meets the matching slice of every x row.
      QuantMatrix sub = w;
      sub.rows = k1 > k0 ? k1 - k0 : 0;
      sub.packed += k0 * words;
      sub.scales = static_cast<const uint8_t*>(w.scales) + k0 * groupsPerRow * scaleBytes;
      if (w.biases) sub.biases = static_cast<const uint8_t*>(w.biases) + k0 * groupsPerRow * scaleBytes;
      float* dst = part == 0 ? out : partial.data() + (part - 1) * M * N;
      kt.matvecN(sub, x + k0, M, ldx, dst, N, chunk * 64, std::min(N, (chunk + 1) * 64));
    }
  });
  // The parts are summed on the calling thread after parallelFor returns, always in the same
  // order.
  for (size_t p = 1; p < parts; ++p) {
    const float* src = partial.data() + (p - 1) * M * N;
    for (size_t i = 0; i < M * N; ++i) out[i] += src[i];
  }
}

void productPanels(const QuantKernels& kt, const float* x, size_t M, size_t ldx,
                   const QuantMatrix& w, bool transpose, float* out, size_t N) {
  // K is the reduction dimension shared by x and w.
  const size_t K = transpose ? w.cols : w.rows;
  const size_t NB = kt.panelWidth;
  const size_t blocks = (N + NB - 1) / NB;
  // Each task owns whole blocks of NB output columns, so no two tasks write the same output.
  platform::WorkerPool::shared().parallelFor(blocks, 1, [&](size_t b, size_t e) {
    thread_local std::vector<float> panelBuffer, rowBuffer;
    float* panel = grow(panelBuffer, kPanelDepth * NB + 16);
    // The 16 spare floats let the start advance to a 64-byte boundary: 8 bytes past one is (8 / 4)
    // % 16 = 2 floats in, so the pointer moves 14 floats.
    panel += (16 - (reinterpret_cast<uintptr_t>(panel) / 4) % 16) % 16;  // 64-byte aligned
    float* row = grow(rowBuffer, kPanelDepth);
    for (size_t blk = b; blk < e; ++blk) {
      const size_t n0 = blk * NB, ncols = std::min(NB, N - n0);
      for (size_t k0 = 0; k0 < K; k0 += kPanelDepth) {
        const size_t kc = std::min(kPanelDepth, K - k0);
        // In a narrow last block the unused panel columns are zeroed instead of keeping values
        // from the previous block.
        if (ncols < NB) std::fill(panel, panel + kc * NB, 0.0f);
        // Either way the panel is kc rows by NB columns with row k for input column k0 + k;
        // transposed weights are dequantized along a weight row and scattered into a panel column.
        if (transpose) {
          for (size_t j = 0; j < ncols; ++j) {
            kt.dequantRow(w, n0 + j, k0, k0 + kc, row);
            for (size_t k = 0; k < kc; ++k) panel[k * NB + j] = row[k];
          }
        } else {
          for (size_t k = 0; k < kc; ++k) kt.dequantRow(w, k0 + k, n0, n0 + ncols, panel + k * NB);
        }
        // The first depth slice writes out and later ones add to it, so out needs no prior
        // clearing.
        kt.gemmPanel(x + k0, ldx, M, panel, kc, out + n0, N, ncols, k0 > 0);
      }
      // With K 0 no slice runs, so the block is cleared here to yield zeros.
      if (K == 0)
        for (size_t m = 0; m < M; ++m) std::fill(out + m * N + n0, out + m * N + n0 + ncols, 0.0f);
    }
  });
}

std::string shapeText(size_t a, size_t b) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

}  // namespace

const char* quantModeName(QuantMode mode) {
  switch (mode) {
    case QuantMode::affine: return "affine";
    case QuantMode::mxfp4: return "mxfp4";
    case QuantMode::mxfp8: return "mxfp8";
    case QuantMode::nvfp4: return "nvfp4";
  }
  // Values outside the listed modes also get "affine".
  return "affine";
}

int defaultQuantBits(QuantMode mode) { return mode == QuantMode::mxfp8 ? 8 : 4; }

int defaultQuantGroupSize(QuantMode mode) {
  switch (mode) {
    case QuantMode::affine: return 64;
    case QuantMode::nvfp4: return 16;
    default: return 32;
  }
}

void checkQuantParams(const char* op, QuantMode mode, int bits, int groupSize) {
  const std::string prefix = std::string("[") + op + "] ";
  if (mode == QuantMode::affine) {
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
      throw std::invalid_argument(prefix + "Affine quantization supports 2, 3, 4, 5, 6 or 8 bits but " +
                                  std::to_string(bits) + " were requested.");
    if (groupSize != 32 && groupSize != 64 && groupSize != 128)
      throw std::invalid_argument(prefix + "Affine quantization supports group sizes 32, 64 or 128 but " +
                                  std::to_string(groupSize) + " was requested.");
    return;
  }
  // Non-affine modes accept only their defaults: mxfp4 4 bits with groups of 32, mxfp8 8 bits with
  // 32, nvfp4 4 bits with 16.
  const int wantBits = defaultQuantBits(mode), wantGroup = defaultQuantGroupSize(mode);
  if (bits != wantBits || groupSize != wantGroup)
    throw std::invalid_argument(prefix + "The " + quantModeName(mode) + " mode needs " +
                                std::to_string(wantBits) + " bits and group size " +
                                std::to_string(wantGroup) + " but got " + std::to_string(bits) +
                                " bits and group size " + std::to_string(groupSize) + ".");
}

const QuantKernels& quantKernels() {
  switch (activeIsaLevel()) {
#if defined(__x86_64__)
    // On x86-64 an avx512 level takes the VNNI table when that is active; every other level or
    // architecture gets the scalar table.
    case IsaLevel::avx512: return avx512VnniActive() ? quantKernelsAvx512Vnni() : quantKernelsAvx512();
    case IsaLevel::avx2: return quantKernelsAvx2();
#endif
    default: return quantKernelsScalar();
  }
}

void quantize(const void* w, FloatType wType, size_t rows, size_t cols, QuantMode mode, int bits,
              int groupSize, uint32_t* packed, void* scales, void* biases, FloatType scaleType,
              const float* globalScale) {
  checkQuantParams("quantize", mode, bits, groupSize);
  if (cols % size_t(groupSize) != 0)
    throw std::invalid_argument("[quantize] The last axis (" + std::to_string(cols) +
                                ") must be a multiple of the group size " + std::to_string(groupSize) + ".");
  const QuantKernels& kt = quantKernels();
  // Row r packs into packed + r * words and uses scale and bias slots r * groups through r *
  // groups + groups - 1.
  const size_t groups = cols / size_t(groupSize), words = packedWordsPerRow(cols, bits);
  const size_t es = floatTypeSize(wType);
  // About 65536 elements per task; each task allocates its row and code scratch once.
  const size_t grain = std::max<size_t>(1, 65536 / std::max<size_t>(cols, 1));
  platform::WorkerPool::shared().parallelFor(rows, grain, [&](size_t b, size_t e) {
    std::vector<float> row(cols);
    std::vector<uint32_t> codes(cols);
    for (size_t r = b; r < e; ++r) {
      kt.toFloat(static_cast<const uint8_t*>(w) + r * cols * es, wType, cols, row.data());
      quantizeRow(row.data(), cols, mode, bits, groupSize, packed + r * words, scales, biases,
                  scaleType, globalScale, r * groups, codes.data());
    }
  });
}

void dequantize(const QuantMatrix& w, void* out, FloatType outType) {
  checkQuantParams("dequantize", w.mode, w.bits, w.groupSize);
  const QuantKernels& kt = quantKernels();
  const size_t cols = w.cols, es = floatTypeSize(outType);
  const size_t grain = std::max<size_t>(1, 65536 / std::max<size_t>(cols, 1));
  platform::WorkerPool::shared().parallelFor(w.rows, grain, [&](size_t b, size_t e) {
    // row stays empty for float32 output, which is dequantized straight into out.
    std::vector<float> row(outType == FloatType::float32 ? 0 : cols);
    for (size_t r = b; r < e; ++r) {
      if (outType == FloatType::float32) {
        kt.dequantRow(w, r, 0, cols, static_cast<float*>(out) + r * cols);
      } else {
        kt.dequantRow(w, r, 0, cols, row.data());
        kt.fromFloat(row.data(), cols, static_cast<uint8_t*>(out) + r * cols * es, outType);
      }
    }
  });
}

void quantizedMatmul(const void* x, FloatType xType, size_t M, size_t K, size_t ldx,
                     const QuantMatrix& w, bool transpose, void* out, FloatType outType) {
  checkQuantParams("quantized_matmul", w.mode, w.bits, w.groupSize);
  // transpose means w is stored N x K; x has M rows of K values, ldx elements apart, and out is a
  // dense M x N.
  const size_t wK = transpose ? w.cols : w.rows, N = transpose ? w.rows : w.cols;
  if (wK != K)
    throw std::invalid_argument("[quantized_matmul] Inputs of shape " + shapeText(M, K) +
                                " do not match the quantized weight of shape " +
                                shapeText(w.rows, w.cols) + (transpose ? " transposed." : "."));
  // An empty product returns without touching out.
  if (M == 0 || N == 0) return;
  const QuantKernels& kt = quantKernels();
  // Decode-sized scratch stays with the thread between calls (one call per
  // layer and token); larger buffers are released on return.
  constexpr size_t kKeptFloats = size_t(1) << 18;
  thread_local std::vector<float> keptX, keptOut;
  std::vector<float> ownX, ownOut;
  std::vector<float>& xBuffer = M * K <= kKeptFloats ? keptX : ownX;
  std::vector<float>& outBuffer = M * N <= kKeptFloats ? keptOut : ownOut;
  size_t ld = 0;
  const float* xf = floatRows(kt, x, xType, M, K, ldx, xBuffer, ld);
  // float32 output is written directly into out; other types are built in outBuffer and converted
  // by fromFloat at the end.
  float* of = outType == FloatType::float32 ? static_cast<float*>(out) : grow(outBuffer, M * N);
  // A one-row call takes productDecode, while a 32-row batch takes productPanels.
  if (M < kPanelMinRows)
    productDecode(kt, xf, M, ld, w, transpose, of, N);
  else
    productPanels(kt, xf, M, ld, w, transpose, of, N);
  if (outType != FloatType::float32) kt.fromFloat(of, M * N, out, outType);
}

}  // namespace mx::cpu
