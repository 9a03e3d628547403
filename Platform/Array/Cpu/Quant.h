#pragma once
// Quantized weight formats and the kernels over them, on raw buffers.
//
// A quantized matrix has `rows` rows of `cols` values, quantized in groups of
// `groupSize` consecutive values along a row. Each row of `packed` is one
// little-endian bit stream of 32-bit words: value i occupies bits
// [i*bits, i*bits + bits) (cols*bits/32 words per row).
//   affine: value = scale * q + bias; scales and biases [rows, cols/groupSize]
//           in float32, float16 or bfloat16.
//   mxfp4:  E2M1 codes (4 bits), one E8M0 byte scale 2^(s-127) per 32 values.
//   mxfp8:  E4M3 codes (8 bits), one E8M0 byte scale per 32 values.
//   nvfp4:  E2M1 codes, one E4M3 byte scale per 16 values, times an optional
//           float32 global scale.

#include <cstddef>
#include <cstdint>

namespace mx::cpu {

enum class QuantMode { affine, mxfp4, mxfp8, nvfp4 };

// Element types the kernels read and write; f16/bf16 are raw 16-bit patterns.
enum class FloatType { float32, float16, bfloat16 };

inline size_t floatTypeSize(FloatType t) { return t == FloatType::float32 ? 4 : 2; }

const char* quantModeName(QuantMode mode);

// Bits and group size a mode defaults to (8 for mxfp8, else 4; group 64 for
// affine, 32 for mxfp4/mxfp8, 16 for nvfp4).
int defaultQuantBits(QuantMode mode);
int defaultQuantGroupSize(QuantMode mode);

// Throws std::invalid_argument("[op] ...") unless the mode supports this
// bits and group size: affine bits 2, 3, 4, 5, 6, 8 with groups 32, 64, 128;
// mxfp4 4/32, mxfp8 8/32, nvfp4 4/16.
void checkQuantParams(const char* op, QuantMode mode, int bits, int groupSize);

// Words per packed row and groups per row; cols must be a multiple of groupSize.
inline size_t packedWordsPerRow(size_t cols, int bits) { return cols * size_t(bits) / 32; }

struct QuantMatrix {
  const uint32_t* packed = nullptr;  // [rows, packedWordsPerRow(cols, bits)]
  const void* scales = nullptr;      // [rows, cols/groupSize]: scaleType (affine) or bytes
  const void* biases = nullptr;      // affine only, [rows, cols/groupSize] in scaleType
  const float* globalScale = nullptr;  // nvfp4 only, optional
  FloatType scaleType = FloatType::float32;
  QuantMode mode = QuantMode::affine;
  int bits = 4;
  int groupSize = 64;
  size_t rows = 0;
  size_t cols = 0;
};

// w: [rows, cols] of wType -> packed, scales (scaleType for affine, one byte
// per group otherwise) and biases (affine). For nvfp4, `globalScale` (if not
// null) divides the group scales before they are rounded to E4M3.
void quantize(const void* w, FloatType wType, size_t rows, size_t cols, QuantMode mode, int bits,
              int groupSize, uint32_t* packed, void* scales, void* biases, FloatType scaleType,
              const float* globalScale);

// out: [rows, cols] of outType.
void dequantize(const QuantMatrix& w, void* out, FloatType outType);

// x: [M, K] of xType (rows ldx elements apart), out: [M, N] of outType.
// transpose: w is [N, K] and out = x w^T; otherwise w is [K, N] and out = x w.
// Accumulates in float32; runs on the shared worker pool (inline when called
// from inside one of its loops).
void quantizedMatmul(const void* x, FloatType xType, size_t M, size_t K, size_t ldx,
                     const QuantMatrix& w, bool transpose, void* out, FloatType outType);

}  // namespace mx::cpu
