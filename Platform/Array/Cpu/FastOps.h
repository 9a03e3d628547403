#pragma once
// Drivers of the fused ops over raw buffers: they split the work across the
// worker pool and run the kernels of the active instruction-set level.
// Internal: fast.cpp checks the arguments and lays out the buffers.

#include <cstddef>
#include <cstdint>

#include "Platform/Array/Cpu/FastKernels.h"

namespace mx::cpu {

// x, out: [rows, n] row-contiguous; w, b: [n] float32 or null.
void rmsNormRows(const void* x, FastType xType, const float* w, size_t rows, size_t n, float eps, void* out,
                 FastType outType);
void layerNormRows(const void* x, FastType xType, const float* w, const float* b, size_t rows, size_t n, float eps,
                   void* out, FastType outType);

struct RopeArgs {
  const void* x = nullptr;  // [B, M, T, D], element strides xs (xs[3] == 1)
  FastType type = FastType::float32;
  int64_t xs[3] = {0, 0, 0};
  size_t B = 0, M = 0, T = 0, D = 0;
  size_t dims = 0;
  bool traditional = false;
  float scale = 1.0f;
  const float* invFreq = nullptr;  // [dims / 2]
  const int64_t* offsets = nullptr;  // [B], or one for all rows when offsetCount == 1
  size_t offsetCount = 1;
  void* out = nullptr;  // [B, M, T, D] row-contiguous, same type
};
void rope(const RopeArgs& a);

struct AttentionArgs {
  // Element strides of the first three axes; the last axis is contiguous.
  const void* q = nullptr;  // [B, Hq, L, D]
  FastType qType = FastType::float32;
  int64_t qs[3] = {0, 0, 0};
  const void* k = nullptr;  // [B, Hkv, S, D]
  FastType kType = FastType::float32;
  int64_t ks[3] = {0, 0, 0};
  const void* v = nullptr;  // [B, Hkv, S, Dv]
  FastType vType = FastType::float32;
  int64_t vs[3] = {0, 0, 0};
  size_t B = 0, Hq = 0, Hkv = 0, L = 0, S = 0, D = 0, Dv = 0;
  float scale = 1.0f;
  bool causal = false;
  // A mask broadcast to [B, Hq, L, S] (element strides ms): bool bytes or float32 addends.
  const void* mask = nullptr;
  bool maskIsBool = false;
  int64_t ms[4] = {0, 0, 0, 0};
  const float* sinks = nullptr;  // [Hq] or null
  void* out = nullptr;           // [B, Hq, L, Dv] row-contiguous
  FastType outType = FastType::float32;
};
void attention(const AttentionArgs& a);

}  // namespace mx::cpu
