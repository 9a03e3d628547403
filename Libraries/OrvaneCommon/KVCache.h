#pragma once
// The per-layer cache interface every attention or state-space layer uses.
// Keys and values are [B, kvHeads, L, headDim]; axis 2 counts positions and
// `offset` counts absolute positions processed, whatever a bounded cache holds.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Libraries/OrvaneCommon/RoPEOffset.h"
#include "Platform/Array/array.h"
#include "Platform/Array/transforms.h"

namespace orvane {

// The mask argument of attention.
struct ScaledDotProductAttentionMaskMode {
  struct None {};
  struct Causal {};
  std::variant<None, Causal, mx::array, std::vector<mx::array>> value = None{};

  static ScaledDotProductAttentionMaskMode none() { return {None{}}; }
  static ScaledDotProductAttentionMaskMode causal() { return {Causal{}}; }
  static ScaledDotProductAttentionMaskMode array(mx::array mask) { return {std::move(mask)}; }
  static ScaledDotProductAttentionMaskMode arrays(std::vector<mx::array> masks) { return {std::move(masks)}; }

  bool isNone() const { return std::holds_alternative<None>(value); }
  bool isCausal() const { return std::holds_alternative<Causal>(value); }
};

class KVCache : public mx::Evaluatable {
 public:
  ~KVCache() override = default;

  // Positions processed so far: the absolute position of the next token.
  virtual int offset() const = 0;
  virtual RoPEOffset ropeOffset() const { return RoPEOffset::scalar(offset()); }
  // Capacity of a bounded cache; absent when unbounded.
  virtual std::optional<int> maxSize() const = 0;
  // Stores the step's keys and values; returns those to attend over.
  virtual std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) = 0;

  // The arrays and scalar settings that save and restore the cache.
  virtual std::vector<mx::array> state() const = 0;
  virtual void setState(std::vector<mx::array> state) = 0;
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(std::vector<std::string> metaState) = 0;

  virtual bool isTrimmable() const = 0;
  // Whether positions could still be taken back after n more are appended.
  virtual bool isTrimmableAfter(int /*n*/) const { return isTrimmable(); }
  // Takes back up to n of the newest positions; returns how many.
  virtual int trim(int n) = 0;

  virtual ScaledDotProductAttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const = 0;
  // An independent cache with the same content.
  virtual std::shared_ptr<KVCache> copy() const = 0;

  // Hooks around a pass over a batch of sequences of the given lengths.
  virtual void prepare(const std::optional<std::vector<int>>& /*lengths*/) {}
  virtual void prepareArray(const std::optional<mx::array>& /*lengths*/) {}
  virtual void finalize() {}
};

// One cache per layer, index = layer.
using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

}  // namespace orvane
