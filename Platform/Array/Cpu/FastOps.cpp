// Fused-op drivers: rows of the norms, positions of rope and query blocks of
// attention are split across the worker pool.

#include "Platform/Array/Cpu/FastOps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "Platform/Concurrency/WorkerPool.h"

namespace mx::cpu {
namespace {

float* grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

const char* at(const void* p, int64_t elements, FastType t) {
  return static_cast<const char*>(p) + elements * int64_t(fastTypeSize(t));
}

char* at(void* p, int64_t elements, FastType t) {
  return static_cast<char*>(p) + elements * int64_t(fastTypeSize(t));
}

size_t rowGrain(size_t rows, size_t n) {
  const size_t threads = platform::WorkerPool::shared().threadCount();
  return std::max<size_t>({1, 8192 / std::max<size_t>(n, 1), rows / (threads * 4)});
}

}  // namespace

void rmsNormRows(const void* x, FastType xType, const float* w, size_t rows, size_t n, float eps, void* out,
                 FastType outType) {
  const FastKernels& kt = fastKernels();
  platform::WorkerPool::shared().parallelFor(rows, rowGrain(rows, n), [&](size_t b, size_t e) {
    thread_local std::vector<float> buffer;
    float* row = grow(buffer, n);
    for (size_t r = b; r < e; ++r) {
      kt.toFloat(at(x, int64_t(r * n), xType), xType, n, row);
      const float a = 1.0f / std::sqrt(kt.sumSquares(row, n) / float(n) + eps);
      kt.normalize(row, n, 0.0f, a, w, nullptr);
      kt.fromFloat(row, n, at(out, int64_t(r * n), outType), outType);
    }
  });
}

void layerNormRows(const void* x, FastType xType, const float* w, const float* bias, size_t rows, size_t n,
                   float eps, void* out, FastType outType) {
  const FastKernels& kt = fastKernels();
  platform::WorkerPool::shared().parallelFor(rows, rowGrain(rows, n), [&](size_t b, size_t e) {
    thread_local std::vector<float> buffer;
    float* row = grow(buffer, n);
    for (size_t r = b; r < e; ++r) {
      kt.toFloat(at(x, int64_t(r * n), xType), xType, n, row);
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) sum += row[i];
      const float mean = sum / float(n);
      // Variance from the centred values: no cancellation for large means.
      kt.normalize(row, n, mean, 1.0f, nullptr, nullptr);
      const float a = 1.0f / std::sqrt(kt.sumSquares(row, n) / float(n) + eps);
      kt.normalize(row, n, 0.0f, a, w, bias);
      kt.fromFloat(row, n, at(out, int64_t(r * n), outType), outType);
    }
  });
}

void rope(const RopeArgs& a) {
  const FastKernels& kt = fastKernels();
  auto& pool = platform::WorkerPool::shared();
  const size_t half = a.dims / 2;
  // cos and sin per (offset row, position): shared by the M rows between them.
  const size_t tableRows = a.offsetCount * a.T;
  std::vector<float> table(tableRows * half * 2);
  pool.parallelFor(tableRows, std::max<size_t>(1, 4096 / std::max<size_t>(half, 1)), [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const size_t o = r / a.T, t = r % a.T;
      const float pos = (float(t) + float(a.offsets[o])) * a.scale;
      float* c = table.data() + r * half * 2;
      for (size_t i = 0; i < half; ++i) {
        const float theta = pos * a.invFreq[i];
        c[i] = std::cos(theta);
        c[half + i] = std::sin(theta);
      }
    }
  });
  const size_t rows = a.B * a.M * a.T;
  // Rows in the input's memory order: a [B, T, H, D] buffer seen as [B, H, T, D]
  // is read with heads innermost.
  const bool headsInner = a.M > 1 && std::llabs(a.xs[1]) < std::llabs(a.xs[2]);
  pool.parallelFor(rows, rowGrain(rows, a.D), [&](size_t b, size_t e) {
    thread_local std::vector<float> buffer;
    float* row = grow(buffer, a.D);
    for (size_t q = b; q < e; ++q) {
      const size_t bi = q / (a.T * a.M);
      const size_t t = headsInner ? (q / a.M) % a.T : q % a.T;
      const size_t m = headsInner ? q % a.M : (q / a.T) % a.M;
      const size_t r = (bi * a.M + m) * a.T + t;
      const int64_t src = int64_t(bi) * a.xs[0] + int64_t(m) * a.xs[1] + int64_t(t) * a.xs[2];
      kt.toFloat(at(a.x, src, a.type), a.type, a.D, row);
      const float* c = table.data() + ((a.offsetCount == 1 ? 0 : bi) * a.T + t) * half * 2;
      const float* s = c + half;
      if (a.traditional) {
        for (size_t i = 0; i < half; ++i) {
          const float x1 = row[2 * i], x2 = row[2 * i + 1];
          row[2 * i] = x1 * c[i] - x2 * s[i];
          row[2 * i + 1] = x1 * s[i] + x2 * c[i];
        }
      } else {
        float* lo = row;
        float* hi = row + half;
        for (size_t i = 0; i < half; ++i) {
          const float x1 = lo[i], x2 = hi[i];
          lo[i] = x1 * c[i] - x2 * s[i];
          hi[i] = x1 * s[i] + x2 * c[i];
        }
      }
      kt.fromFloat(row, a.D, at(a.out, int64_t(r * a.D), a.type), a.type);
    }
  });
}

namespace {

constexpr size_t kKeyTile = 64;
constexpr size_t kTargetRows = 32;
// Scores hidden by a boolean or causal mask: finite, so fully hidden rows
// average the values instead of dividing zero by zero.
constexpr float kHidden = -std::numeric_limits<float>::max();
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Running softmax state of R query rows: max, denominator and weighted sum of values.
struct Partial {
  float* m;
  float* l;
  float* acc;  // [R, Dv]
};

struct AttentionPlan {
  size_t G = 1;       // query heads per key head
  size_t Lq = 1;      // query positions per block
  size_t blocks = 1;  // query blocks per key head
  size_t chunks = 1;  // key ranges per query block (split for decode)
  size_t chunkLen = 0;
  size_t R = 1;  // rows per block (G * Lq)
};

AttentionPlan plan(const AttentionArgs& a) {
  AttentionPlan p;
  p.G = a.Hq / a.Hkv;
  p.Lq = std::min(a.L, std::max<size_t>(1, kTargetRows / p.G));
  p.blocks = (a.L + p.Lq - 1) / p.Lq;
  p.R = p.G * p.Lq;
  const size_t base = a.B * a.Hkv * p.blocks;
  const size_t threads = platform::WorkerPool::shared().threadCount();
  // Too few blocks to keep every thread streaming: split the keys as well,
  // each range at least a few tiles long.
  if (base < 2 * threads && a.S >= 4 * kKeyTile) {
    const size_t want = (4 * threads + base - 1) / base;
    p.chunks = std::min(want, a.S / (4 * kKeyTile));
  }
  p.chunkLen = (a.S + p.chunks - 1) / p.chunks;
  p.chunkLen = (p.chunkLen + kKeyTile - 1) / kKeyTile * kKeyTile;
  if (p.chunkLen == 0) p.chunkLen = kKeyTile;
  p.chunks = std::max<size_t>(1, (a.S + p.chunkLen - 1) / p.chunkLen);
  return p;
}

// Runs keys [j0, j1) of one query block through the online softmax.
void attendRange(const AttentionArgs& a, const AttentionPlan& p, const FastKernels& kt, size_t b, size_t hkv,
                 size_t l0, size_t lq, size_t j0, size_t j1, const float* qf, float* s, const Partial& st) {
  const size_t R = p.G * lq;
  for (size_t r = 0; r < R; ++r) {
    st.m[r] = kNegInf;
    st.l[r] = 0.0f;
  }
  std::fill(st.acc, st.acc + R * a.Dv, 0.0f);
  const int64_t shift = int64_t(a.S) - int64_t(a.L);
  if (a.causal) {
    // Keys past the last row's limit are hidden for every row of the block;
    // they are skipped unless some row sees no key at all (then all count).
    const int64_t firstLimit = int64_t(l0) + shift + 1;
    const int64_t lastLimit = int64_t(l0 + lq - 1) + shift + 1;
    if (firstLimit > 0) j1 = std::min<size_t>(j1, size_t(std::max<int64_t>(lastLimit, 0)));
  }
  const char* kBase = at(a.k, int64_t(b) * a.ks[0] + int64_t(hkv) * a.ks[1], a.kType);
  const char* vBase = at(a.v, int64_t(b) * a.vs[0] + int64_t(hkv) * a.vs[1], a.vType);
  auto keyRow = [&](size_t j) { return kBase + int64_t(j) * a.ks[2] * int64_t(fastTypeSize(a.kType)); };
  auto valueRow = [&](size_t j) { return vBase + int64_t(j) * a.vs[2] * int64_t(fastTypeSize(a.vType)); };
  // The values of a tile are requested while its scores are computed, so the
  // switch from one stream to the other finds them on the way.
  for (size_t t0 = j0; t0 < j1; t0 += kKeyTile) {
    const size_t n = std::min(kKeyTile, j1 - t0);
    kt.scoresPrepared(qf, a.D, R, keyRow(t0), a.kType, a.ks[2], n, a.D, s, kKeyTile,
                      Ahead{valueRow(t0), a.vType, a.vs[2], a.Dv});
    for (size_t r = 0; r < R; ++r) {
      const size_t g = r / lq, i = l0 + r % lq, h = hkv * p.G + g;
      float* sr = s + r * kKeyTile;
      if (a.causal) {
        const int64_t limit = int64_t(i) + shift + 1 - int64_t(t0);  // tile keys [0, limit) visible
        for (int64_t j = std::max<int64_t>(limit, 0); j < int64_t(n); ++j) sr[j] = kHidden;
      } else if (a.mask) {
        const int64_t mo = int64_t(b) * a.ms[0] + int64_t(h) * a.ms[1] + int64_t(i) * a.ms[2] + int64_t(t0) * a.ms[3];
        if (a.maskIsBool) {
          const uint8_t* mr = static_cast<const uint8_t*>(a.mask) + mo;
          for (size_t j = 0; j < n; ++j)
            if (!mr[int64_t(j) * a.ms[3]]) sr[j] = kHidden;
        } else {
          const float* mr = static_cast<const float*>(a.mask) + mo;
          for (size_t j = 0; j < n; ++j) sr[j] += mr[int64_t(j) * a.ms[3]];
        }
      }
      const float mNew = std::max(st.m[r], kt.rowMax(sr, n));
      if (mNew == kNegInf) {
        // Every score so far is -inf (additive mask): no weight yet.
        std::fill(sr, sr + n, 0.0f);
        continue;
      }
      const float alpha = st.m[r] == kNegInf ? 0.0f : std::exp(st.m[r] - mNew);
      st.l[r] = st.l[r] * alpha + kt.expSum(sr, n, mNew);
      if (alpha != 1.0f) kt.normalize(st.acc + r * a.Dv, a.Dv, 0.0f, alpha, nullptr, nullptr);
      st.m[r] = mNew;
    }
    kt.accumulate(s, kKeyTile, R, valueRow(t0), a.vType, a.vs[2], n, a.Dv, st.acc, a.Dv);
  }
}

// Combines the partial states of one row (and the head's sink) into the output.
void finishRow(const AttentionArgs& a, const float* ms, const float* ls, const float* accs, size_t count,
               size_t stride, float sink, bool hasSink, float* tmp, void* out) {
  float M = hasSink ? sink : kNegInf;
  for (size_t c = 0; c < count; ++c)
    if (!(ls[c * stride] <= 0.0f)) M = std::max(M, ms[c * stride]);  // nan sums count too
  std::fill(tmp, tmp + a.Dv, 0.0f);
  float total = 0.0f;
  if (M != kNegInf) {
    if (hasSink) total += std::exp(sink - M);
    for (size_t c = 0; c < count; ++c) {
      const float l = ls[c * stride];
      if (!(l > 0.0f)) {
        if (l != l) total += l;  // nan stays visible
        continue;
      }
      const float w = std::exp(ms[c * stride] - M);
      total += l * w;
      const float* acc = accs + c * stride * a.Dv;
      for (size_t d = 0; d < a.Dv; ++d) tmp[d] += acc[d] * w;
    }
  }
  // No visible key and no sink: the row attends to nothing and stays zero.
  const float inv = total > 0.0f || total != total ? 1.0f / total : 0.0f;
  for (size_t d = 0; d < a.Dv; ++d) tmp[d] *= inv;
  fastKernels().fromFloat(tmp, a.Dv, out, a.outType);
}

}  // namespace

void attention(const AttentionArgs& a) {
  if (a.B == 0 || a.Hq == 0 || a.L == 0 || a.Dv == 0) return;
  const FastKernels& kt = fastKernels();
  const AttentionPlan p = plan(a);
  const size_t blockTasks = a.B * a.Hkv * p.blocks;
  const size_t tasks = blockTasks * p.chunks;
  // Split key ranges leave their states here: [tasks, R, Dv + 2]; the last
  // range of a block to finish merges them, so no second pass is scheduled.
  // Every range initialises its own state, so the calling thread's buffer is reused as it is.
  thread_local std::vector<float> partialBuf;
  const size_t stateSize = a.Dv + 2;
  float* partials = p.chunks > 1 ? grow(partialBuf, tasks * p.R * stateSize) : nullptr;
  std::unique_ptr<std::atomic<size_t>[]> pending;
  if (p.chunks > 1) {
    pending.reset(new std::atomic<size_t>[blockTasks]);
    for (size_t i = 0; i < blockTasks; ++i) pending[i].store(p.chunks, std::memory_order_relaxed);
  }

  platform::WorkerPool::shared().parallelFor(tasks, 1, [&](size_t tb, size_t te) {
    thread_local std::vector<float> qBuf, sBuf, stBuf, rowBuf, mergeBuf;
    float* qf = grow(qBuf, p.R * a.D);
    float* s = grow(sBuf, p.R * kKeyTile);
    float* tmp = grow(rowBuf, std::max(a.D, a.Dv));
    float* stMem = grow(stBuf, p.R * stateSize);
    for (size_t task = tb; task < te; ++task) {
      const size_t c = task % p.chunks, blk = task / p.chunks;
      const size_t qb = blk % p.blocks, hkv = (blk / p.blocks) % a.Hkv, b = blk / (p.blocks * a.Hkv);
      const size_t l0 = qb * p.Lq, lq = std::min(p.Lq, a.L - l0), R = p.G * lq;
      for (size_t r = 0; r < R; ++r) {
        const size_t h = hkv * p.G + r / lq, i = l0 + r % lq;
        const int64_t off = int64_t(b) * a.qs[0] + int64_t(h) * a.qs[1] + int64_t(i) * a.qs[2];
        float* qr = qf + r * a.D;
        kt.toFloat(at(a.q, off, a.qType), a.qType, a.D, qr);
        for (size_t d = 0; d < a.D; ++d) qr[d] *= a.scale;
      }
      kt.prepareQueries(qf, R, a.D, a.kType);
      const size_t j0 = std::min(a.S, c * p.chunkLen), j1 = std::min(a.S, j0 + p.chunkLen);
      Partial st;
      if (p.chunks > 1) {
        float* base = partials + task * p.R * stateSize;
        st = {base, base + p.R, base + 2 * p.R};
      } else {
        st = {stMem, stMem + p.R, stMem + 2 * p.R};
      }
      attendRange(a, p, kt, b, hkv, l0, lq, j0, j1, qf, s, st);
      auto outRow = [&](size_t r) {
        const size_t h = hkv * p.G + r / lq, i = l0 + r % lq;
        return at(a.out, int64_t(((b * a.Hq + h) * a.L + i) * a.Dv), a.outType);
      };
      auto sink = [&](size_t r) { return a.sinks ? a.sinks[hkv * p.G + r / lq] : 0.0f; };
      if (p.chunks == 1) {
        for (size_t r = 0; r < R; ++r)
          finishRow(a, st.m + r, st.l + r, st.acc + r * a.Dv, 1, 0, sink(r), a.sinks != nullptr, tmp, outRow(r));
        continue;
      }
      // The release publishes this range's state; the last range acquires all of them.
      if (pending[blk].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      float* merge = grow(mergeBuf, p.chunks * stateSize);
      float* ms = merge;
      float* ls = ms + p.chunks;
      float* accs = ls + p.chunks;
      const float* blockBase = partials + blk * p.chunks * p.R * stateSize;
      const size_t stride = p.R * stateSize;  // range c: m at c * stride + r, l after R, acc after 2R
      for (size_t r = 0; r < R; ++r) {
        for (size_t cc = 0; cc < p.chunks; ++cc) {
          const float* cb = blockBase + cc * stride;
          ms[cc] = cb[r];
          ls[cc] = cb[p.R + r];
          std::copy(cb + 2 * p.R + r * a.Dv, cb + 2 * p.R + (r + 1) * a.Dv, accs + cc * a.Dv);
        }
        finishRow(a, ms, ls, accs, p.chunks, 1, sink(r), a.sinks != nullptr, tmp, outRow(r));
      }
    }
  });
}

}  // namespace mx::cpu
