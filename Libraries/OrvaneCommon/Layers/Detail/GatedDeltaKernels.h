#pragma once
// CPU kernels of the gated delta rule on dense float32 buffers, one copy per
// instruction-set level (the same source compiled with each level's flags).

#include <cstddef>
#include <cstdint>

namespace orvane::detail {

// q, k: [B, T, Hk, Dk]; v: [B, T, Hv, Dv]; g, beta: [B, T, Hv]; mask: [B, T]
// (nonzero = live step) or null; stateIn: [B, Hv, Dv, Dk], or null for
// zeros; state: the final state, same shape (may be stateIn itself); y: [B, T, Hv, Dv]. Value head h reads key head h / (Hv / Hk).
struct GatedDeltaArgs {
  const float* q;
  const float* k;
  const float* v;
  const float* g;
  const float* beta;
  const uint8_t* mask;
  const float* stateIn;
  float* state;
  float* y;
  int B, T, Hk, Hv, Dk, Dv;
};

// Tokens per block of the chunked form.
inline constexpr int kGatedDeltaChunk = 64;

// Each runs the (batch, value head) items [begin, end) of B * Hv. A step that
// is not live leaves the state as it is and writes y = 0.
using GatedDeltaKernel = void (*)(const GatedDeltaArgs& args, size_t begin, size_t end);

#define ORVANE_GATED_DELTA_DECLARE(ns)                                  \
  namespace ns {                                                         \
  void gatedDeltaRecurrent(const GatedDeltaArgs& args, size_t begin, size_t end); \
  void gatedDeltaChunked(const GatedDeltaArgs& args, size_t begin, size_t end);   \
  }
ORVANE_GATED_DELTA_DECLARE(scalar)
ORVANE_GATED_DELTA_DECLARE(avx2)
ORVANE_GATED_DELTA_DECLARE(avx512)
#undef ORVANE_GATED_DELTA_DECLARE

// Plain loops in double, token by token: what the kernels are checked against.
void gatedDeltaReference(const GatedDeltaArgs& args);

}  // namespace orvane::detail
