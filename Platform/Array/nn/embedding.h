#pragma once
// Token embeddings; as_linear maps hidden states back onto the vocabulary
// with the same table (tied output heads).

#include "Platform/Array/nn/module.h"
#include "Platform/Array/nn/quantize.h"

namespace mx::nn {

// weight: [embedding_count, dimensions] ("weight"), normal with std sqrt(1/dimensions).
class Embedding : public Module, public Quantizable {
 public:
  Embedding(int embedding_count, int dimensions);
  explicit Embedding(array weight);

  // ids: integer [...] -> [..., dimensions]
  virtual array operator()(const array& ids);
  // x: [..., dimensions] -> [..., embedding_count] = x W^T
  virtual array as_linear(const array& x);
  using Quantizable::to_quantized;
  ModulePtr to_quantized(int group_size, int bits, QuantizationMode mode) override;

  const array& weight() const { return weight_.value(); }
  Parameter& weight_parameter() { return weight_; }
  const Parameter& weight_parameter() const { return weight_; }

 protected:
  struct NoInit {};
  explicit Embedding(NoInit);

  Parameter weight_;
};

// The table packed row by row: weight uint32, scales and (affine) biases per group.
class QuantizedEmbedding : public Embedding, public Quantized {
 public:
  QuantizedEmbedding(int embedding_count, int dimensions, int group_size = 64, int bits = 4,
                     QuantizationMode mode = QuantizationMode::affine);
  QuantizedEmbedding(const Embedding& source, int group_size = 64, int bits = 4,
                     QuantizationMode mode = QuantizationMode::affine);

  array operator()(const array& ids) override;
  array as_linear(const array& x) override;
  void unfreeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override;

  const array& scales() const { return scales_.value(); }
  std::optional<array> biases() const { return biases_.optional(); }
  int group_size() const { return group_size_; }
  int bits() const { return bits_; }
  QuantizationMode mode() const { return mode_; }

 private:
  Parameter scales_;
  Parameter biases_;
  int group_size_;
  int bits_;
  QuantizationMode mode_;
};

}  // namespace mx::nn
