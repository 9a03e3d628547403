/*
 * Encodes phoneme ids into acoustic features: an embedding, a stack of length-preserving
 * convolution blocks with channel layer norm and leaky ReLU, then a BiLSTM, re-zeroing padded
 * steps along the way. A custom update turns the checkpoint's list-nested convolution blocks into
 * the index-keyed form the blocks register.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroTextEncoder.h"

#include <algorithm>
#include <stdexcept>

#include "Platform/Array/nn/activations.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"

namespace sonarel {

TextEncoderBlock::TextEncoderBlock(int channels, int kernelSize)
    : conv_(std::make_shared<WeightNormedConv>(channels, channels, kernelSize, 1, (kernelSize - 1) / 2, 1, 1, true,
                                               false)),
      norm_(std::make_shared<mx::nn::LayerNorm>(channels, 1e-5f)) {
  // Keys "0" and "1" match the per-block indices of the checkpoint once update has converted them.
  register_module("0", conv_);
  register_module("1", norm_);
}

KokoroTextEncoder::KokoroTextEncoder(int channels, int kernelSize, int depth, int nSymbols) {
  if (kernelSize <= 0 || kernelSize % 2 == 0)
    throw std::invalid_argument("[KokoroTextEncoder] The kernel size must be odd, got " + std::to_string(kernelSize) +
                                ".");
  embedding_ = std::make_shared<mx::nn::Embedding>(nSymbols, channels);
  for (int i = 0; i < depth; ++i) cnn_.push_back(std::make_shared<TextEncoderBlock>(channels, kernelSize));
  // Two directions of channels / 2 return channels features when the channel count is even.
  lstm_ = std::make_shared<BiLSTM>(channels, channels / 2);
  register_module("embedding", embedding_);
  register_modules("cnn", cnn_);
  register_module("lstm", lstm_);
}

void KokoroTextEncoder::update(const mx::nn::ModuleParameters& parameters, mx::nn::VerifyUpdate verify,
                               const Path& path, const Path& modulePath) {
  using Item = mx::nn::NestedItem<mx::array>;
  mx::nn::ModuleParameters adapted;
  for (const auto& [key, item] : parameters) {
    // Only the "cnn" entry is rewritten; other keys and non-list blocks pass through unchanged.
    const Item::List* blocks = key == "cnn" ? item.as_list() : nullptr;
    if (!blocks) {
      adapted.insert(key, item);
      continue;
    }
    Item::List converted;
    for (const Item& block : *blocks) {
      const Item::List* layers = block.as_list();
      if (!layers) {
        converted.push_back(block);
        continue;
      }
      mx::nn::ModuleParameters byIndex;
      // A block list [conv params, norm params] becomes {"0": conv params, "1": norm params}; None
      // entries are left out.
      for (size_t i = 0; i < layers->size(); ++i)
        if (!(*layers)[i].is_none()) byIndex.insert(std::to_string(i), (*layers)[i]);
      converted.emplace_back(std::move(byIndex));
    }
    adapted.insert(key, Item(std::move(converted)));
  }
  mx::nn::Module::update(adapted, verify, path, modulePath);
}

mx::array KokoroTextEncoder::operator()(const mx::array& x, const std::optional<mx::array>&,
                                        const mx::array& mask) const {
  const mx::array zero(0.0f);
  const mx::array m = mx::expand_dims(mask, 1);  // [B, 1, T]
  mx::array h = mx::where(m, zero, mx::transpose((*embedding_)(x), {0, 2, 1}));
  for (const auto& block : cnn_) {
    // Convolution and LayerNorm are applied on [B, T, C], hence the swaps; the norm thus
    // normalises each time step across channels.
    h = mx::swapaxes(block->conv()(mx::swapaxes(h, 2, 1)), 2, 1);
    h = mx::swapaxes(block->norm()(mx::swapaxes(h, 2, 1)), 2, 1);
    h = mx::where(m, zero, h);
    h = mx::where(m, zero, mx::nn::leaky_relu(h, 0.2f));
  }
  h = mx::swapaxes((*lstm_)(mx::swapaxes(h, 2, 1)), 2, 1);
  const int T = mask.shape(-1);
  // Output is fitted to the mask length T, cut if longer and zero-padded if shorter, before the
  // final mask.
  const int L = std::min(h.shape(2), T);
  mx::array out = mx::zeros({h.shape(0), h.shape(1), T}, mx::float32);
  out = mx::slice_update(out, mx::slice(h, {0, 0, 0}, {h.shape(0), h.shape(1), L}), {0, 0, 0},
                         {h.shape(0), h.shape(1), L});
  return mx::where(m, zero, out);
}

}  // namespace sonarel
