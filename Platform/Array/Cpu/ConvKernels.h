#pragma once
// Direct convolution kernels for narrow groups, one per instruction-set
// level. Internal to the array library.

#include <cstdint>

namespace mx::cpu {

// One 2-d geometry serves both ranks: a 1-d convolution has H = KH = 1.
// Plain fields only: the struct is shared with the per-ISA files.
struct ConvGeometry {
  int64_t B, H, W, Cin, Hout, Wout, Cout, KH, KW;
  int64_t sh, sw, ph, pw, dh, dw, groups;
  int64_t cig, cog;  // channels per group in and out
};

// Output rows [begin, end) of y (flattened B * Hout * Wout), zeroed by the
// caller. x [B, H, W, Cin]; wt: the weight as [KH * KW][Cout][Cig]. Forward:
// y[oh, ow] += x[sh*oh + dh*kh - ph, sw*ow + dw*kw - pw] . w[kh, kw];
// transposed: the same taps gathered where sh*ih + dh*kh - ph = oh (and alike for w).
using ConvRowsFn = void (*)(const float* x, const float* wt, float* y, const ConvGeometry& g, bool transposed,
                            int64_t begin, int64_t end);

void conv_rows_scalar(const float* x, const float* wt, float* y, const ConvGeometry& g, bool transposed,
                      int64_t begin, int64_t end);
void conv_rows_avx2(const float* x, const float* wt, float* y, const ConvGeometry& g, bool transposed, int64_t begin,
                    int64_t end);
void conv_rows_avx512(const float* x, const float* wt, float* y, const ConvGeometry& g, bool transposed,
                      int64_t begin, int64_t end);

// The kernel for the active level.
ConvRowsFn conv_rows_kernel();

}  // namespace mx::cpu
