/*
 * Turns logits into one token id per row. floatRows checks the shape and yields contiguous float32
 * rows. Each sampler then picks an id per row: arg-max; a draw among filtered candidates weighted
 * by exp((x - max) / temp); or an inverse-CDF draw over the whole row. tokenArray packs the ids as
 * uint32, as a scalar when the input was [V]. The two temperature samplers take one uniform per
 * row from their shared random state at the start of every sample call, so each call advances that
 * state by one key.
 */
#include "Libraries/OrvaneCommon/Generation/LogitSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/Generation/Detail/SamplerKernels.h"
#include "Libraries/OrvaneCommon/Generation/GenerationError.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace orvane {

namespace {

// The maximum of a row whose entries are all -inf; such a row has no finite weight to draw from.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The logits as row-contiguous float32 rows.
struct Rows {
  // The float32, row-contiguous array that row() points into; it keeps a converted array alive
  // while the pointers are read.
  mx::array data;
  // Number of rows: B for [B, V] input, 1 for [V].
  std::size_t count = 0;
  std::size_t width = 0;
  bool vector = false;  // [V] in: a scalar out

  // Pointer arithmetic that holds only because data is float32 and row-contiguous.
  const float* row(std::size_t r) const { return data.data<float>() + r * width; }
};

// Rejects null arrays, rank 0 or above 2, and empty arrays, naming the sampler and the shape it
// got, e.g. "[TopPSampler] logits must be [B, V] with V > 0, got [2, 0]".
Rows floatRows(const mx::array& logits, const char* sampler) {
  if (!logits.valid() || logits.ndim() < 1 || logits.ndim() > 2 || logits.size() == 0) {
    std::string shape;
    if (logits.valid())
      for (int d = 0; d < logits.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(logits.shape(d));
    throw std::invalid_argument(std::string("[") + sampler + "] logits must be [B, V] with V > 0, got [" + shape +
                                "]");
  }
  Rows rows;
  // Only non-float32 logits (such as float16) are cast; float32 ones are used as given.
  rows.data = logits.dtype() == mx::float32 ? logits : mx::astype(logits, mx::float32);
  // row() assumes rows laid out back to back, so a strided or transposed view is made contiguous
  // first.
  if (!rows.data.flags().row_contiguous) rows.data = mx::contiguous(rows.data);
  rows.vector = logits.ndim() == 1;
  rows.width = static_cast<std::size_t>(logits.shape(-1));
  // E.g. [4, 32000] gives 4 rows of width 32000; [32000] gives 1 row.
  rows.count = rows.data.size() / rows.width;
  return rows;
}

// A [V] input gives a 0-d scalar from ids[0]; otherwise a [B] uint32 array.
mx::array tokenArray(std::vector<std::uint32_t>& ids, bool vector) {
  if (vector) return mx::array(ids[0], mx::uint32);
  return mx::array(ids.data(), mx::Shape{static_cast<mx::ShapeElem>(ids.size())}, mx::uint32);
}

// One uniform in (0, 1) per row from the next key of the state.
std::vector<double> uniforms(mx::random::RandomState& state, std::size_t rows) {
  // Four bytes per element, one uint32 per row, from a fresh key of the state.
  const mx::array bits = mx::random::bits({static_cast<mx::ShapeElem>(rows)}, 4, state.next());
  std::vector<double> out(rows);
  const std::uint32_t* b = bits.data<std::uint32_t>();
  // (b + 0.5) * 2^-32 maps 0 to 2^-33 and 2^32 - 1 to 1 - 2^-33, so u is never 0 or 1 and u *
  // total lies strictly inside (0, total).
  for (std::size_t r = 0; r < rows; ++r) out[r] = (static_cast<double>(b[r]) + 0.5) * 0x1p-32;
  return out;
}

// The index at which the running sum of exp((x - shift) * scale) first
// reaches target; blocks are summed with the row kernel, then scanned.
std::uint32_t inverseCdf(const float* x, std::size_t n, float shift, float scale, double target) {
  // A block whose sum keeps the running total below target is skipped without a per-entry pass.
  // E.g. n = 1200 gives blocks of 512, 512 and 176.
  constexpr std::size_t kBlock = 512;
  double running = 0.0;
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t len = std::min(kBlock, n - begin);
    const double block = detail::sumExpRow(x + begin, len, shift, scale);
    if (running + block < target) {
      running += block;
      continue;
    }
    for (std::size_t i = begin; i < begin + len; ++i) {
      const float w = detail::expShifted(x[i], shift, scale);
      running += w;
      // The w > 0 test keeps a zero-weight entry, such as a -inf logit, from being returned even
      // if rounding has already brought running up to target.
      if (w > 0.0f && running >= target) return static_cast<std::uint32_t>(i);
    }
  }
  // Rounding left the target just beyond the sum: the last entry with weight.
  for (std::size_t i = n; i-- > 0;)
    if (detail::expShifted(x[i], shift, scale) > 0.0f) return static_cast<std::uint32_t>(i);
  // Reached only when no entry has positive weight.
  return detail::argmaxRow(x, n);
}

// Filtered draw for one row: the survivors weighted by exp((x - max) / temp).
std::uint32_t sampleFilteredRow(const float* x, std::size_t n, const detail::SamplerFilters& f, float invTemp,
                                double u, std::vector<detail::SamplerCandidate>& candidates) {
  // filteredCandidates fills candidates and returns how many survive; the vector is reused across
  // rows.
  const std::size_t keep = detail::filteredCandidates(x, n, f, candidates);
  if (keep == 0) return detail::argmaxRow(x, n);  // nothing finite, or a min-p above 1
  // A single survivor needs no draw, though the row's uniform has already been taken.
  if (keep == 1) return candidates[0].index;
  // Shifting by the survivors' maximum gives the largest weight exp(0) = 1, so no exp overflows.
  double m = candidates[0].value;
  for (std::size_t j = 1; j < keep; ++j) m = std::max<double>(m, candidates[j].value);
  double total = 0.0;
  for (std::size_t j = 0; j < keep; ++j) total += std::exp((candidates[j].value - m) * invTemp);
  // E.g. survivors 2.0 and 1.0 with invTemp 1 weigh 1 and 0.368, total 1.368. u = 0.8 gives target
  // 1.094, which the first weight misses, so the second candidate is chosen.
  const double target = u * total;
  double running = 0.0;
  for (std::size_t j = 0; j < keep; ++j) {
    // The same expression as the sum, so running climbs to total.
    running += std::exp((candidates[j].value - m) * invTemp);
    if (running >= target) return candidates[j].index;
  }
  // Rounding left running just below target.
  return candidates[keep - 1].index;
}

// A negative temperature inverts the distribution and NaN makes every weight
// NaN; a sampler is never built on either.
float checkedTemperature(float temperature) {
  // Rejects NaN, infinities, zero and negatives. temp_ is initialised first, so a bad temperature
  // throws before any random state is made.
  if (!std::isfinite(temperature) || temperature <= 0.0f) throw GenerateParametersError::invalidTemperature(temperature);
  return temperature;
}

}  // namespace

// Deterministic: no random state, just the largest entry of each row.
mx::array ArgMaxSampler::sample(const mx::array& logits) const {
  const Rows rows = floatRows(logits, "ArgMaxSampler");
  std::vector<std::uint32_t> ids(rows.count);
  for (std::size_t r = 0; r < rows.count; ++r) ids[r] = detail::argmaxRow(rows.row(r), rows.width);
  return tokenArray(ids, rows.vector);
}

TopPSampler::TopPSampler(float temperature, float topP, std::int64_t topK, float minP,
                         std::optional<std::uint64_t> seed)
    : temp_(checkedTemperature(temperature)),
      randomState_(seed ? std::make_shared<mx::random::RandomState>(*seed)
                        : std::make_shared<mx::random::RandomState>()) {
  // Values out of range leave the option empty, which turns that filter off; e.g. topP 1.0, topK 0
  // or minP 0 keep nothing.
  if (topP > 0.0f && topP < 1.0f) topP_ = topP;
  if (topK > 0) topK_ = topK;
  if (minP > 0.0f) minP_ = minP;
}

// Draws every row's uniform up front, even for rows decided without a draw.
mx::array TopPSampler::sample(const mx::array& logits) const {
  const Rows rows = floatRows(logits, "TopPSampler");
  const std::vector<double> u = uniforms(*randomState_, rows.count);
  const detail::SamplerFilters filters{topP_, topK_, minP_};
  std::vector<detail::SamplerCandidate> candidates;
  std::vector<std::uint32_t> ids(rows.count);
  for (std::size_t r = 0; r < rows.count; ++r)
    ids[r] = sampleFilteredRow(rows.row(r), rows.width, filters, 1.0f / temp_, u[r], candidates);
  return tokenArray(ids, rows.vector);
}

CategoricalSampler::CategoricalSampler(float temperature, std::optional<std::uint64_t> seed)
    : temp_(checkedTemperature(temperature)),
      randomState_(seed ? std::make_shared<mx::random::RandomState>(*seed)
                        : std::make_shared<mx::random::RandomState>()) {}

mx::array CategoricalSampler::sample(const mx::array& logits) const {
  const Rows rows = floatRows(logits, "CategoricalSampler");
  const std::vector<double> u = uniforms(*randomState_, rows.count);
  const float invTemp = 1.0f / temp_;
  std::vector<std::uint32_t> ids(rows.count);
  for (std::size_t r = 0; r < rows.count; ++r) {
    const float* x = rows.row(r);
    const float m = detail::maxRow(x, rows.width);
    // Falls back to arg-max for an all -inf or NaN row (both fail m > -inf), a +inf maximum, or an
    // inverse temperature that is zero or non-finite. A tiny temperature such as 1e-39 passes the
    // check yet makes 1 / temp overflow to inf.
    if (!(m > kNegInf) || std::isinf(m) || invTemp == 0.0f || !std::isfinite(invTemp)) {
      ids[r] = detail::argmaxRow(x, rows.width);
      continue;
    }
    // The row's total weight, summed with the same shift and scale that inverseCdf scans with.
    const double total = detail::sumExpRow(x, rows.width, m, invTemp);
    ids[r] = inverseCdf(x, rows.width, m, invTemp, u[r] * total);
  }
  return tokenArray(ids, rows.vector);
}

}  // namespace orvane
