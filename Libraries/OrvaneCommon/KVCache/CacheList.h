#pragma once
// Several caches standing for one layer (a hybrid layer's attention and
// state-space caches); the layer reaches each child by index, everything
// else treats the list as one cache. Children may be lists themselves.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"

namespace orvane {

struct KVCacheLeaf;

class CacheList : public BaseKVCache {
 public:
  using Transform = std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>;
  using LeafTransform = std::function<std::shared_ptr<KVCache>(const KVCacheLeaf&)>;

  explicit CacheList(std::vector<std::shared_ptr<KVCache>> caches = {});

  const std::vector<std::shared_ptr<KVCache>>& caches() const { return caches_; }
  void setCaches(std::vector<std::shared_ptr<KVCache>> caches) { caches_ = std::move(caches); }
  int count() const { return static_cast<int>(caches_.size()); }
  // Child i; an index outside the list stops the process.
  const std::shared_ptr<KVCache>& operator[](int i) const;

  // Stops the process: layers update the children through the subscript.
  std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override;
  std::vector<mx::array> innerState() const override;
  // The children's states, concatenated in child order.
  std::vector<mx::array> state() const override;
  // Each child takes as many arrays as its current state holds; left-over
  // arrays are ignored; children a short list cannot fill stay as they are.
  void setState(std::vector<mx::array> state) override;
  // Child count, then per child: class name, state count, meta count, meta strings.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string>) override {}
  bool isTrimmable() const override;
  bool isTrimmableAfter(int n) const override;
  // Trims every child; returns what the last one reports (0 when empty).
  int trim(int n) override;
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mx::array>& lengths) override;
  void finalize() override;

  // Replaces every non-list child by transform(child); nested lists stay and
  // are walked with the same transform.
  void mapChildren(const Transform& transform);
  // The same with each leaf's index path: path + [i] for child i.
  void rewriteLeaves(const std::vector<int>& path, const LeafTransform& transform);

  // Rebuilds a list from its saved state; throws KVCacheError.
  static std::shared_ptr<CacheList> fromState(std::vector<mx::array> state, const std::vector<std::string>& metaState);

 private:
  std::vector<std::shared_ptr<KVCache>> caches_;
};

}  // namespace orvane
