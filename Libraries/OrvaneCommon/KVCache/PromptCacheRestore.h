#pragma once
// Saved caches are a class name, a state (arrays) and a meta state
// (strings). These turn a live cache into its class name and the three saved
// things back into a live cache of the right class, rejecting damaged input
// with a KVCacheError before any array reaches a model.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache.h"

namespace orvane {

// "KVCache", "RotatingKVCache", "QuantizedKVCache", "ChunkedKVCache",
// "ArraysCache", "MambaCache", "CacheList", ...; subclasses before their bases.
std::string cacheClassName(const KVCache& cache);

// Throws KVCacheError for an unknown class or a state/meta state of the wrong form.
std::shared_ptr<KVCache> restoreCacheFromMetaState(const std::string& className, std::vector<mx::array> state,
                                                   std::vector<std::string> metaState);

// A decimal integer with an optional leading sign and nothing else; none otherwise.
std::optional<std::int64_t> parseCacheInteger(std::string_view text);
// The same, throwing "Corrupt prompt cache: CLASS metadata must contain integers.".
std::int64_t promptCacheInteger(std::string_view value, const std::string& className);
std::vector<std::int64_t> promptCacheIntegers(const std::vector<std::string>& values, const std::string& className);

}  // namespace orvane
