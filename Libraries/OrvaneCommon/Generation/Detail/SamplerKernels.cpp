#include "Libraries/OrvaneCommon/Generation/Detail/SamplerKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Libraries/OrvaneCommon/Generation/Detail/SamplerExp.h"
#include "Platform/Array/Cpu/CpuFeatures.h"

namespace orvane::detail {

std::uint32_t argmaxRowScalar(const float* x, std::size_t n) {
  float best = -std::numeric_limits<float>::infinity();
  std::size_t index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] > best) {
      best = x[i];
      index = i;
    }
  }
  return static_cast<std::uint32_t>(index);
}

float maxRowScalar(const float* x, std::size_t n) {
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] > best) best = x[i];
  return best;
}

double sumExpRowScalar(const float* x, std::size_t n, float shift, float scale) {
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += expNonPositive((x[i] - shift) * scale);
  return total;
}

float expShifted(float v, float shift, float scale) { return expNonPositive((v - shift) * scale); }

bool samplerKernelsUseAvx2() { return mx::cpu::activeIsaLevel() >= mx::cpu::IsaLevel::avx2; }

std::uint32_t argmaxRow(const float* x, std::size_t n) {
  return samplerKernelsUseAvx2() ? argmaxRowAvx2(x, n) : argmaxRowScalar(x, n);
}

float maxRow(const float* x, std::size_t n) { return samplerKernelsUseAvx2() ? maxRowAvx2(x, n) : maxRowScalar(x, n); }

double sumExpRow(const float* x, std::size_t n, float shift, float scale) {
  return samplerKernelsUseAvx2() ? sumExpRowAvx2(x, n, shift, scale) : sumExpRowScalar(x, n, shift, scale);
}

}  // namespace orvane::detail

namespace orvane::detail {

namespace {

// Descending by value; of equal values the higher index first (it sorts later
// in an ascending stable sort, so it survives the top-p cut first).
bool before(const SamplerCandidate& a, const SamplerCandidate& b) {
  return a.value > b.value || (a.value == b.value && a.index > b.index);
}

}  // namespace

// Every filter keeps a prefix of the entries in descending order, so the
// survivors are the shortest of the three prefixes. They are looked for among
// the entries within a gap of the best, widened until the prefix is known to
// end inside, and only those few are sorted.
std::size_t filteredCandidates(const float* x, std::size_t n, const SamplerFilters& f,
                               std::vector<SamplerCandidate>& candidates) {
  constexpr float negInf = -std::numeric_limits<float>::infinity();
  candidates.clear();
  const float m = maxRow(x, n);
  if (!(m > negInf)) return 0;
  if (m == std::numeric_limits<float>::infinity()) {
    // +inf entries share all the probability.
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] == m) candidates.push_back({x[i], static_cast<std::uint32_t>(i)});
    std::sort(candidates.begin(), candidates.end(), before);
    return candidates.size();
  }
  const float minCut = f.minP ? m + std::log(*f.minP) : negInf;
  const double z = f.topP ? sumExpRow(x, n, m, 1.0f) : 0.0;
  const std::size_t k = f.topK ? static_cast<std::size_t>(std::min<std::int64_t>(*f.topK, std::int64_t(n))) : n;
  std::size_t keep = 0;
  for (float gap = 16.0f;; gap *= 4.0f) {
    const bool everything = gap > 1024.0f;
    const float lo = everything ? negInf : std::max(minCut, m - gap);
    candidates.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] >= lo && x[i] > negInf) candidates.push_back({x[i], static_cast<std::uint32_t>(i)});
    // Complete when every entry min-p keeps is in, or the k best are.
    bool complete = everything || lo <= minCut;
    keep = candidates.size();
    if (keep >= k) {
      if (keep > k) {
        std::nth_element(candidates.begin(), candidates.begin() + std::ptrdiff_t(k - 1), candidates.end(), before);
        candidates.resize(k);
      }
      keep = k;
      complete = true;
    }
    std::sort(candidates.begin(), candidates.end(), before);
    if (f.topP) {
      double above = 0.0;
      for (std::size_t j = 0; j < keep; ++j) {
        if (above >= *f.topP) {
          keep = j;
          complete = true;
          break;
        }
        above += std::exp(static_cast<double>(candidates[j].value) - m) / z;
      }
    }
    if (complete) return keep;
  }
}

}  // namespace orvane::detail
