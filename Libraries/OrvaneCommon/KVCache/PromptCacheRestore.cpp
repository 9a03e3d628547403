/*
 * Restores saved prompt caches from a class name, a list of arrays and a list of metadata strings,
 * and names a live cache's class for saving. restoreCacheFromMetaState checks the saved shape and
 * metadata for each known class and throws KVCacheError on anything malformed. Only then does it
 * build the cache, set the arrays and hand over the metadata, in that order. Some classes check
 * their own input through restoreFromMetaState or fromState. Two class names are checked in full
 * but then rejected as unavailable. parseCacheInteger is the strict integer reader that every
 * integer check here goes through.
 */
#include "Libraries/OrvaneCommon/KVCache/PromptCacheRestore.h"

#include <charconv>
#include <limits>

#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"
#include "Libraries/OrvaneCommon/KVCache/ChunkedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {

namespace {

// Shared by the checks below for a wrong array count, wrong metadata count or wrong array rank.
[[noreturn]] void corruptShape(const std::string& name) {
  throw KVCacheError("Corrupt prompt cache: invalid " + name + " state or metadata shape.");
}

// Used once the counts are right but a metadata value is out of range.
[[noreturn]] void corruptMetadata(const std::string& name) {
  throw KVCacheError("Corrupt prompt cache: invalid " + name + " metadata.");
}

// Each of `counts` and `metaCounts` lists the sizes allowed. Every array must also be 4-D. A
// key/value pair may differ only in the last axis, so keys [1,8,100,64] with values [1,8,100,128]
// pass, but [1,8,100,64] with [1,8,99,64] fail.
void checkShape(const std::string& name, const std::vector<mx::array>& state, std::initializer_list<size_t> counts,
                const std::vector<std::string>& meta, std::initializer_list<size_t> metaCounts) {
  bool countOk = false;
  for (size_t c : counts) countOk |= state.size() == c;
  bool metaOk = false;
  for (size_t c : metaCounts) metaOk |= meta.size() == c;
  if (!countOk || !metaOk) corruptShape(name);
  for (const mx::array& a : state)
    if (a.ndim() != 4) corruptShape(name);
  // Keys and values of one cache hold the same rows, heads and positions.
  if (state.size() == 2)
    for (int axis = 0; axis < 3; ++axis)
      if (state[0].dim(axis) != state[1].dim(axis)) corruptShape(name);
}

// Sizes and positions must fit the caches' int fields.
bool fitsInt(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); }

// Always throws. The return type only lets branches end with `return notInThisBuild(...)`.
std::shared_ptr<KVCache> notInThisBuild(const std::string& name) {
  throw KVCacheError("Corrupt prompt cache: " + name + " is not available in this build.");
}

}  // namespace

// std::from_chars takes no leading '+', so a single '+' is stripped here by hand. "+-5" is
// refused, because from_chars would otherwise read "-5". "+12" gives 12, while "12x", "", "+" and
// values outside int64 give none, through the end-pointer and error-code checks.
std::optional<std::int64_t> parseCacheInteger(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t promptCacheInteger(std::string_view value, const std::string& className) {
  if (auto v = parseCacheInteger(value)) return *v;
  throw KVCacheError("Corrupt prompt cache: " + className + " metadata must contain integers.");
}

std::vector<std::int64_t> promptCacheIntegers(const std::vector<std::string>& values, const std::string& className) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const std::string& v : values) out.push_back(promptCacheInteger(v, className));
  return out;
}

// dynamic_cast also matches a base class, so the order of tests decides the name for a derived
// cache. A cache that matches none of them is also named "KVCache".
std::string cacheClassName(const KVCache& cache) {
  const KVCache* c = &cache;
  if (dynamic_cast<const ChunkedKVCache*>(c)) return "ChunkedKVCache";
  if (dynamic_cast<const MambaCache*>(c)) return "MambaCache";
  if (dynamic_cast<const ArraysCache*>(c)) return "ArraysCache";
  if (dynamic_cast<const RotatingKVCache*>(c)) return "RotatingKVCache";
  if (dynamic_cast<const QuantizedKVCache*>(c)) return "QuantizedKVCache";
  if (dynamic_cast<const KVCacheSimple*>(c)) return "KVCache";
  if (dynamic_cast<const CacheList*>(c)) return "CacheList";
  return "KVCache";
}

std::shared_ptr<KVCache> restoreCacheFromMetaState(const std::string& className, std::vector<mx::array> state,
                                                   std::vector<std::string> meta) {
  // Both names restore the same class. Its metadata is exactly one empty string, and its state is
  // either empty or one key/value pair.
  if (className == "KVCache" || className == "KVCacheSimple") {
    checkShape("KVCacheSimple", state, {0, 2}, meta, {1});
    if (!meta[0].empty())
      throw KVCacheError("Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder.");
    auto cache = std::make_shared<KVCacheSimple>();
    if (!state.empty()) cache->setState(std::move(state));
    return cache;
  }
  if (className == "RotatingKVCache") {
    // The metadata holds keep, size, step, offset and idx, then an optional capacity origin, then
    // an optional wrapped flag. Only the first five are integers.
    checkShape(className, state, {0, 2}, meta, {5, 6, 7});
    const std::vector<std::int64_t> v =
        promptCacheIntegers(std::vector<std::string>(meta.begin(), meta.begin() + 5), className);
    if (meta.size() >= 6 && meta[5] != "modelNative" && meta[5] != "requested")
      throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache capacity origin '" + meta[5] + "'.");
    if (meta.size() == 7 && meta[6] != "true" && meta[6] != "false")
      throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache wrapped flag '" + meta[6] + "'.");
    // keep, size, step, offset, idx: a ring needs a positive size and step
    // and a keep inside it.
    for (std::int64_t x : v)
      if (!fitsInt(x)) corruptMetadata(className);
    // A multi-token write may leave more than maxSize positions held, so the
    // held count is bounded by the offset and bounds the write index.
    if (v[1] < 1 || v[2] < 1 || v[0] >= v[1]) corruptMetadata(className);
    // idx (v[4]) cannot point past the stored positions, and offset (v[3]) must count at least as
    // many tokens as are stored. For 100 stored positions, idx 40 with offset 500 passes, but idx
    // 120 fails.
    if (!state.empty() && (v[4] > state[0].dim(2) || v[3] < state[0].dim(2))) corruptMetadata(className);
    // Only the size goes to the constructor. setMetaState then replaces keep, step, offset, idx,
    // origin and the wrapped flag with the checked values.
    auto cache = std::make_shared<RotatingKVCache>(static_cast<int>(v[1]));
    if (!state.empty()) cache->setState(std::move(state));
    cache->setMetaState(std::move(meta));
    return cache;
  }
  if (className == "QuantizedKVCache") {
    // The state is empty, or 4 arrays (keys and values without biases), or 6 arrays (with biases).
    checkShape(className, state, {0, 4, 6}, meta, {4});
    const std::vector<std::int64_t> v = promptCacheIntegers(meta, className);
    // step, offset, group size, bits
    if (!fitsInt(v[0]) || v[0] < 1 || !fitsInt(v[1]) || !fitsInt(v[2]) || v[2] < 1 ||
        !isSupportedKVCacheBitWidth(v[3]))
      corruptMetadata(className);
    // Group size and bits come from the checked metadata. setMetaState then reloads offset, group
    // size and bits.
    auto cache = std::make_shared<QuantizedKVCache>(static_cast<int>(v[2]), static_cast<int>(v[3]));
    if (!state.empty()) cache->setState(std::move(state));
    cache->setMetaState(std::move(meta));
    return cache;
  }
  if (className == "ChunkedKVCache") {
    checkShape(className, state, {0, 2}, meta, {2});
    std::optional<int> chunkSize;
    // "None" stands for no chunk size. Any other value must be a positive int.
    if (meta[0] != "None") {
      const std::int64_t c = promptCacheInteger(meta[0], className);
      if (!fitsInt(c) || c < 1) corruptMetadata(className);
      chunkSize = static_cast<int>(c);
    }
    const std::int64_t start = promptCacheInteger(meta[1], className);
    if (!fitsInt(start)) corruptMetadata(className);
    auto cache = std::make_shared<ChunkedKVCache>(chunkSize);
    // The call is qualified, so KVCacheSimple's setState runs rather than any ChunkedKVCache
    // override.
    if (!state.empty()) cache->KVCacheSimple::setState(std::move(state));
    cache->setMetaState(std::move(meta));
    return cache;
  }
  // These two classes check their state and metadata inside restoreFromMetaState. ArraysCache's
  // constructor argument is passed as it stands.
  if (className == "MambaCache") {
    auto cache = std::make_shared<MambaCache>();
    cache->restoreFromMetaState(std::move(state), meta);
    return cache;
  }
  if (className == "ArraysCache") {
    auto cache = std::make_shared<ArraysCache>(0);
    cache->restoreFromMetaState(std::move(state), meta);
    return cache;
  }
  if (className == "VarianceNormalizedKVCache") {
    if (meta.size() != 7 && meta.size() != 10)
      throw KVCacheError(
          "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values.");
    const std::vector<std::int64_t> v =
        promptCacheIntegers(std::vector<std::string>(meta.begin(), meta.begin() + 7), className);
    // The ranges tie together: tail >= 0 and tail < tile force tile >= 1, so the division by tile
    // below is by a positive value.
    const std::int64_t tile = v[0], offset = v[1], keyBits = v[2], valueBits = v[3], iterations = v[4],
                       tiles = v[5], tail = v[6];
    bool ok = isSupportedKVCacheBitWidth(keyBits) && isSupportedKVCacheBitWidth(valueBits) &&
              isSupportedKVCacheTileSize(tile) && iterations > 0 && offset >= 0 && tiles >= 0 && tail >= 0 &&
              tail < tile;
    // Ten values add a version, which must read exactly 1, and two dtype names.
    if (ok && meta.size() == 10) {
      auto typeOk = [](const std::string& t) {
        return t == "none" || t == "float16" || t == "float32" || t == "bfloat16";
      };
      ok = parseCacheInteger(meta[7]) == std::optional<std::int64_t>(1) && typeOk(meta[8]) && typeOk(meta[9]);
    }
    if (!ok) corruptMetadata(className);
    // A partial tail adds two arrays. The rest must split evenly into 8 or 10 arrays per tile, and
    // offset must equal tail + tile * tiles. For tile 64, tiles 3 and tail 10, offset must be 202
    // and the state must hold 26 or 32 arrays.
    const size_t tailArrays = tail > 0 ? 2 : 0;
    bool stateOk = state.size() >= tailArrays;
    if (stateOk && tiles == 0) stateOk = state.size() == tailArrays;
    if (stateOk && tiles > 0) {
      const size_t rest = state.size() - tailArrays;
      const auto perTile = static_cast<std::int64_t>(rest) / tiles;
      stateOk = static_cast<std::int64_t>(rest) % tiles == 0 && (perTile == 8 || perTile == 10);
    }
    // The division guard keeps tile * tiles + tail within int64 before it is compared with offset.
    if (stateOk) stateOk = tiles <= (std::numeric_limits<std::int64_t>::max() - tail) / tile &&
                           offset == tail + tile * tiles;
    for (const mx::array& a : state) stateOk = stateOk && a.ndim() == 4;
    if (!stateOk) throw KVCacheError("Corrupt prompt cache: invalid VarianceNormalizedKVCache state.");
    return notInThisBuild(className);
  }
  // meta[1..3] must be signed integers. meta[4] must be a whole unsigned 64-bit decimal;
  // from_chars for an unsigned type takes no sign.
  if (className == "TurboQuantKVCache") {
    bool ok = meta.size() >= 5;
    for (size_t i = 1; ok && i < 4; ++i) ok = parseCacheInteger(meta[i]).has_value();
    if (ok) {
      std::uint64_t seed = 0;
      const std::string& s = meta[4];
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seed);
      ok = !s.empty() && ec == std::errc() && end == s.data() + s.size();
    }
    if (!ok) throw KVCacheError("Invalid TurboQuantKVCache metaState");
    return notInThisBuild(className);
  }
  // CacheList validates and rebuilds its own children.
  if (className == "CacheList") return CacheList::fromState(std::move(state), meta);
  throw KVCacheError("Unknown cache class: " + className);
}

}  // namespace orvane
