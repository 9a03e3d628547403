#pragma once
// Fills from counter-based random words. Element i of a fill draws from
// words [i * w, i * w + w) of the key's stream (w words per element), so
// results do not depend on how the work is split across threads.

#include <cstddef>
#include <cstdint>

#include "Platform/Array/Detail/RandomBits.h"
#include "Platform/Array/dtype.h"

namespace mx {
class array;
}

namespace mx::cpu {

// Raw bytes: `nbytes` bytes of the word stream.
void randomBytes(detail::RandomKey key, void* out, size_t nbytes);
// Floating dtypes only: uniform in [low, high), strictly below high.
void randomUniform(detail::RandomKey key, double low, double high, Dtype dtype, void* out, size_t n);
// Floating dtypes only: loc + scale * z, z standard normal (Box-Muller).
void randomNormal(detail::RandomKey key, double loc, double scale, Dtype dtype, void* out, size_t n);
// Floating dtypes only: -log(-log(u)), u uniform in (0, 1).
void randomGumbel(detail::RandomKey key, Dtype dtype, void* out, size_t n);
// Integer dtypes: uniform in [low, high), low < high.
void randomInt(detail::RandomKey key, int64_t low, int64_t high, Dtype dtype, void* out, size_t n);
// out[i] = u_i < p.
void randomBernoulli(detail::RandomKey key, double p, bool* out, size_t n);

// logits: any layout, real dtype. out: [rows, numSamples] row-major, rows
// being the logits' positions with `axis` removed, in row-major order.
void categoricalSample(detail::RandomKey key, const array& logits, int axis, int numSamples, uint32_t* out);

}  // namespace mx::cpu
