// Plain loops of the quantized kernels: the reference the faster levels are
// tested against, and the level used where no vector unit is available.

#include <algorithm>
#include <vector>

#include "Platform/Array/Cpu/QuantFormats.h"
#include "Platform/Array/Cpu/QuantKernels.h"

namespace mx::cpu {
namespace {

using namespace quant;

// Per-group terms: a code's value is scale * value + bias, where the bias is 0 in every mode but
// affine.
struct GroupScale {
  float scale;
  float bias;
};

// Groups are stored row-major, cols / groupSize per row: with cols 256 and groupSize 64, row 2
// group 1 reads entry 2 * 4 + 1 = 9. Affine reads both terms from arrays of scaleType; the mx
// modes decode one E8M0 byte, and nvfp4 decodes one fp8 byte times globalScale when that pointer
// is set.
GroupScale groupScale(const QuantMatrix& w, size_t row, size_t g) {
  const size_t i = row * (w.cols / size_t(w.groupSize)) + g;
  switch (w.mode) {
    case QuantMode::affine:
      return {loadFloat(w.scales, w.scaleType, i), loadFloat(w.biases, w.scaleType, i)};
    case QuantMode::mxfp4:
    case QuantMode::mxfp8:
      return {e8m0ToFloat(static_cast<const uint8_t*>(w.scales)[i]), 0.0f};
    case QuantMode::nvfp4: {
      float s = fp8ToFloat(static_cast<const uint8_t*>(w.scales)[i]);
      if (w.globalScale) s *= *w.globalScale;
      return {s, 0.0f};
    }
  }
  // Reached only for a mode outside the cases above; every code of the group then becomes 0.
  return {0.0f, 0.0f};
}

// Affine codes are plain unsigned integers, the fp4 modes look their low four bits up in
// kFp4Values, and mxfp8 codes are fp8 bytes.
inline float codeValue(QuantMode mode, uint32_t q) {
  switch (mode) {
    case QuantMode::affine: return float(q);
    case QuantMode::mxfp4:
    case QuantMode::nvfp4: return kFp4Values[q & 15];
    case QuantMode::mxfp8: return fp8ToFloat(uint8_t(q));
  }
  return 0.0f;
}

// Writes columns [c0, c1) of one row to dst[0 .. c1 - c0), one group at a time, so each group's
// scale is looked up once. With groupSize 32, c0 40 and c1 100, the spans are [40, 64), [64, 96)
// and [96, 100).
void dequantRowScalar(const QuantMatrix& w, size_t row, size_t c0, size_t c1, float* dst) {
  const uint32_t* packed = w.packed + row * packedWordsPerRow(w.cols, w.bits);
  const size_t gs = size_t(w.groupSize);
  for (size_t c = c0; c < c1;) {
    const size_t g = c / gs, end = std::min(c1, (g + 1) * gs);
    const GroupScale s = groupScale(w, row, g);
    for (; c < end; ++c) {
      dst[c - c0] = s.scale * codeValue(w.mode, extractCode(packed, c, w.bits)) + s.bias;
    }
  }
}

// out[m * ldo + n] is the dot product of weight row n and input row m, for n in [n0, n1). Each
// weight row is dequantized once into a full-width buffer and reused for all M inputs.
void matvecTScalar(const QuantMatrix& w, const float* x, size_t M, size_t ldx, float* out,
                   size_t ldo, size_t n0, size_t n1) {
  const size_t K = w.cols;
  std::vector<float> row(K);
  for (size_t n = n0; n < n1; ++n) {
    dequantRowScalar(w, n, 0, K, row.data());
    for (size_t m = 0; m < M; ++m) {
      const float* xm = x + m * ldx;
      float acc = 0.0f;
      for (size_t k = 0; k < K; ++k) acc += row[k] * xm[k];
      out[m * ldo + n] = acc;
    }
  }
}

// Does no repacking at this level: the caller gets x back with its own stride, and the scratch
// vector is left untouched.
const float* matvecTInputScalar(const QuantMatrix&, const float* x, size_t, size_t ldx,
                               std::vector<float>&, size_t& ld) {
  ld = ldx;
  return x;
}

void matvecNScalar(const QuantMatrix& w, const float* x, size_t M, size_t ldx, float* out,
                   size_t ldo, size_t n0, size_t n1) {
  const size_t K = w.rows, width = n1 - n0;
  std::vector<float> row(width);
  // The output slice is zeroed first because the loop below adds one weight row's share per k.
  for (size_t m = 0; m < M; ++m) std::fill(out + m * ldo + n0, out + m * ldo + n1, 0.0f);
  for (size_t k = 0; k < K; ++k) {
    dequantRowScalar(w, k, n0, n1, row.data());
    for (size_t m = 0; m < M; ++m) {
      const float xv = x[m * ldx + k];
      float* o = out + m * ldo + n0;
      for (size_t j = 0; j < width; ++j) o[j] += xv * row[j];
    }
  }
}

constexpr size_t kScalarPanel = 16;

// Each panel row holds 16 floats, so the panel must be padded to 16 columns even when ncols is
// smaller. The extra accumulators start at 0 and are computed but never stored.
void gemmPanelScalar(const float* a, size_t lda, size_t M, const float* panel, size_t kc, float* c,
                     size_t ldc, size_t ncols, bool accumulate) {
  for (size_t m = 0; m < M; ++m) {
    float acc[kScalarPanel];
    for (size_t j = 0; j < kScalarPanel; ++j) acc[j] = (accumulate && j < ncols) ? c[m * ldc + j] : 0.0f;
    const float* am = a + m * lda;
    for (size_t k = 0; k < kc; ++k) {
      const float av = am[k];
      const float* p = panel + k * kScalarPanel;
      for (size_t j = 0; j < kScalarPanel; ++j) acc[j] += av * p[j];
    }
    for (size_t j = 0; j < ncols; ++j) c[m * ldc + j] = acc[j];
  }
}

void toFloatScalar(const void* src, FloatType type, size_t n, float* dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = loadFloat(src, type, i);
}

void fromFloatScalar(const float* src, size_t n, void* dst, FloatType type) {
  for (size_t i = 0; i < n; ++i) storeFloat(dst, type, i, src[i]);
}

}  // namespace

const QuantKernels& quantKernelsScalar() {
  static const QuantKernels table{kScalarPanel,  dequantRowScalar, matvecTInputScalar, matvecTScalar,
                                  matvecNScalar, gemmPanelScalar,  toFloatScalar,      fromFloatScalar,
                                  nullptr,       nullptr};
  return table;
}

}  // namespace mx::cpu
