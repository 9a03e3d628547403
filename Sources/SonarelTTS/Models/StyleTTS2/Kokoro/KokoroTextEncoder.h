#pragma once
// Acoustic text encoder: embedding, convolution blocks (conv, channel layer
// norm, leaky ReLU) and a BiLSTM, with padding forced to zero after each stage.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace mx::nn {
class Embedding;
class LayerNorm;
}  // namespace mx::nn

namespace sonarel {

class WeightNormedConv;
class BiLSTM;

// One convolution block, its children keyed "0" (convolution) and "1" (layer norm).
class TextEncoderBlock : public mx::nn::Module {
 public:
  TextEncoderBlock(int channels, int kernelSize);
  std::string name() const override { return "TextEncoderBlock"; }
  const WeightNormedConv& conv() const { return *conv_; }
  mx::nn::LayerNorm& norm() const { return *norm_; }

 private:
  std::shared_ptr<WeightNormedConv> conv_;
  std::shared_ptr<mx::nn::LayerNorm> norm_;
};

class KokoroTextEncoder : public mx::nn::Module {
 public:
  // kernelSize must be odd.
  KokoroTextEncoder(int channels, int kernelSize, int depth, int nSymbols);
  std::string name() const override { return "KokoroTextEncoder"; }
  // x: [B, T] ids; mask: [B, T] bool, true at padding -> [B, 2 (C / 2), T].
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& inputLengths, const mx::array& mask) const;

  using mx::nn::Module::update;
  // Checkpoints nest each block as a list ("cnn.0.1.weight"): read its entries by index.
  void update(const mx::nn::ModuleParameters& parameters, mx::nn::VerifyUpdate verify, const Path& path,
              const Path& modulePath) override;

 private:
  std::shared_ptr<mx::nn::Embedding> embedding_;
  std::vector<std::shared_ptr<TextEncoderBlock>> cnn_;
  std::shared_ptr<BiLSTM> lstm_;
};

}  // namespace sonarel
