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

void expRowScalar(const float* x, std::size_t n, float shift, float scale, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = expNonPositive((x[i] - shift) * scale);
}

void expRow(const float* x, std::size_t n, float shift, float scale, float* out) {
  if (samplerKernelsUseAvx2()) expRowAvx2(x, n, shift, scale, out);
  else expRowScalar(x, n, shift, scale, out);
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

// The k best entries in one pass: a min-heap of k, and most entries fail the
// first comparison against its smallest.
void topKCandidates(const float* x, std::size_t n, std::size_t k, std::vector<SamplerCandidate>& out) {
  constexpr float negInf = -std::numeric_limits<float>::infinity();
  out.clear();
  auto after = [](const SamplerCandidate& a, const SamplerCandidate& b) { return before(a, b); };
  std::size_t i = 0;
  for (; i < n && out.size() < k; ++i)
    if (x[i] > negInf) out.push_back({x[i], static_cast<std::uint32_t>(i)});
  std::make_heap(out.begin(), out.end(), after);  // the front is the worst kept
  for (; i < n; ++i) {
    if (!(x[i] >= out.front().value)) continue;  // also NaN
    const SamplerCandidate c{x[i], static_cast<std::uint32_t>(i)};
    if (!before(c, out.front())) continue;
    std::pop_heap(out.begin(), out.end(), after);
    out.back() = c;
    std::push_heap(out.begin(), out.end(), after);
  }
}

// Top-p without sorting the row: the masses of entries are binned by their
// distance below the best (entries more than kHistogramRange below it weigh
// under V * e^-64 together and are never kept); walking the bins from the top
// finds the one bin where the kept mass crosses topP, and only that bin's
// entries are sorted. Leaves the survivors in `out` (unordered) and returns
// their count. z: the row's total mass relative to exp(m), computed when absent.
std::size_t topPByHistogram(const float* x, std::size_t n, float m, float topP, std::vector<SamplerCandidate>& out,
                            std::optional<double> zGiven = std::nullopt) {
  constexpr int kBins = 4096;
  constexpr float kHistogramRange = 64.0f;
  constexpr float scale = kBins / kHistogramRange;
  thread_local std::vector<float> weights;
  if (weights.size() < n) weights.resize(n);
  expRow(x, n, m, 1.0f, weights.data());
  std::vector<float> mass(kBins + 1, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float d = m - x[i];
    if (!(d < kHistogramRange)) continue;  // far below, -inf or NaN
    mass[static_cast<std::size_t>(static_cast<std::int32_t>(d * scale))] += weights[i];
  }
  const double z = zGiven ? *zGiven : sumExpRow(x, n, m, 1.0f);
  double above = 0.0;
  int boundary = kBins;
  for (int b = 0; b < kBins; ++b) {
    if (above + mass[std::size_t(b)] / z >= topP) {
      boundary = b;
      break;
    }
    above += mass[std::size_t(b)] / z;
  }
  out.clear();
  std::vector<SamplerCandidate> edge;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = m - x[i];
    if (!(d < kHistogramRange)) continue;
    const int b = static_cast<std::int32_t>(d * scale);
    if (b < boundary) out.push_back({x[i], static_cast<std::uint32_t>(i)});
    else if (b == boundary) edge.push_back({x[i], static_cast<std::uint32_t>(i)});
  }
  std::sort(edge.begin(), edge.end(), before);
  for (const SamplerCandidate& c : edge) {
    if (above >= topP) break;  // kept while the mass before it is below topP
    out.push_back(c);
    above += expNonPositive(c.value - m) / z;
  }
  return out.size();
}

// Every filter keeps a prefix of the entries in descending order, so the
// survivors are the shortest of the three prefixes. Top-k and min-p pick
// their sets in one pass; top-p then walks the set best first, sorting it in
// growing slices (partial selection, then a sort of the slice) so that only
// the part it walks is ever sorted.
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
  if (f.topP && !f.topK && !f.minP) return topPByHistogram(x, n, m, *f.topP, candidates);
  const std::size_t k = f.topK ? static_cast<std::size_t>(std::min<std::int64_t>(*f.topK, std::int64_t(n))) : n;
  if (k < n && k <= n / 8) {
    topKCandidates(x, n, k, candidates);
    if (f.minP)
      candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                      [minCut](const SamplerCandidate& c) { return !(c.value >= minCut); }),
                       candidates.end());
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] >= minCut && x[i] > negInf) candidates.push_back({x[i], static_cast<std::uint32_t>(i)});
    if (candidates.size() > k) {
      std::nth_element(candidates.begin(), candidates.begin() + std::ptrdiff_t(k - 1), candidates.end(), before);
      candidates.resize(k);
    }
  }
  if (!f.topP) return candidates.size();
  if (candidates.size() > 4096) {
    std::vector<float> values(candidates.size());
    for (std::size_t j = 0; j < candidates.size(); ++j) values[j] = candidates[j].value;
    std::vector<SamplerCandidate> kept;
    const std::size_t keep = topPByHistogram(values.data(), values.size(), m, *f.topP, kept, sumExpRow(x, n, m, 1.0f));
    for (std::size_t j = 0; j < keep; ++j) kept[j].index = candidates[kept[j].index].index;
    candidates.swap(kept);
    return keep;
  }

  const double z = sumExpRow(x, n, m, 1.0f);
  double above = 0.0;
  std::size_t sorted = 0;
  for (std::size_t slice = 64; sorted < candidates.size(); slice *= 4) {
    const std::size_t end = std::min(candidates.size(), sorted + slice);
    const auto first = candidates.begin() + std::ptrdiff_t(sorted);
    const auto last = candidates.begin() + std::ptrdiff_t(end);
    if (end < candidates.size()) std::nth_element(first, last - 1, candidates.end(), before);
    std::sort(first, last, before);
    for (std::size_t j = sorted; j < end; ++j) {
      if (above >= *f.topP) return j;  // kept while the mass before it is below topP
      above += std::exp(static_cast<double>(candidates[j].value) - m) / z;
    }
    sorted = end;
  }
  return candidates.size();
}

}  // namespace orvane::detail
