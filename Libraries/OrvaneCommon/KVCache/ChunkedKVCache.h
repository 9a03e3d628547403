#pragma once
// A growing cache for chunked local attention: maybeTrimFront() drops all but
// the last chunkSize buffer positions; startPosition is the absolute position
// of buffer position 0 while offset keeps counting absolute positions.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"

namespace orvane {

class ChunkedKVCache : public KVCacheSimple {
 public:
  explicit ChunkedKVCache(std::optional<int> chunkSize = std::nullopt);

  std::optional<int> chunkSize() const { return chunkSize_; }
  int startPosition() const { return startPosition_; }

  // Called by the layer before update(): keeps the last chunkSize positions.
  void maybeTrimFront();

  std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override;
  int trim(int n) override;
  // The filled part of the buffers: offset - startPosition positions.
  std::vector<mx::array> state() const override;
  // offset becomes startPosition + the restored length.
  void setState(std::vector<mx::array> state) override;
  // [chunkSize or "None", startPosition]; setting moves offset with the start.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  std::shared_ptr<KVCache> copy() const override;

 private:
  std::optional<int> chunkSize_;
  int startPosition_ = 0;
};

}  // namespace orvane
