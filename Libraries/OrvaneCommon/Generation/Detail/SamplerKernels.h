#pragma once
// Row kernels of the samplers over float32 logits. Each has a scalar form and
// an AVX2 form chosen at run time; NaN entries never win and add no weight.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::detail {

// Index of the first largest entry; 0 when every entry is NaN or -inf.
std::uint32_t argmaxRow(const float* x, std::size_t n);
// The largest entry; -inf when there is none.
float maxRow(const float* x, std::size_t n);
// sum over i of exp((x[i] - shift) * scale), for x[i] <= shift and scale > 0.
double sumExpRow(const float* x, std::size_t n, float shift, float scale);
// out[i] = exp((x[i] - shift) * scale), 0 for NaN; the same rule as sumExpRow.
void expRow(const float* x, std::size_t n, float shift, float scale, float* out);
// exp((v - shift) * scale) as sumExpRow computes it for one entry.
float expShifted(float v, float shift, float scale);

std::uint32_t argmaxRowScalar(const float* x, std::size_t n);
float maxRowScalar(const float* x, std::size_t n);
double sumExpRowScalar(const float* x, std::size_t n, float shift, float scale);
void expRowScalar(const float* x, std::size_t n, float shift, float scale, float* out);

std::uint32_t argmaxRowAvx2(const float* x, std::size_t n);
float maxRowAvx2(const float* x, std::size_t n);
double sumExpRowAvx2(const float* x, std::size_t n, float shift, float scale);
void expRowAvx2(const float* x, std::size_t n, float shift, float scale, float* out);

// The entries the filters keep, in no particular order (of equal values at a
// boundary the higher index survives first): top-p keeps an entry while the probability mass before it is below
// topP, min-p keeps x >= max + log(minP), top-k the k best; all three on the
// softmax of x. `scratch` is reused between calls.
struct SamplerFilters {
  std::optional<float> topP;
  std::optional<std::int64_t> topK;
  std::optional<float> minP;
};
struct SamplerCandidate {
  float value;
  std::uint32_t index;
};
// Returns how many leading entries of `candidates` survive.
std::size_t filteredCandidates(const float* x, std::size_t n, const SamplerFilters& filters,
                               std::vector<SamplerCandidate>& candidates);

// Whether the AVX2 forms are in use (the CPU offers them and BURNIX_ISA allows).
bool samplerKernelsUseAvx2();

}  // namespace orvane::detail
