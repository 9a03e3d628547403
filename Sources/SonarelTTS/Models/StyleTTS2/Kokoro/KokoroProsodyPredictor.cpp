/*
 * Builds the prosody stack. The duration encoder interleaves BiLSTMs with AdaLayerNorms and
 * re-appends the style vector after each pair. The predictor owns that encoder, a duration BiLSTM
 * and projection reached through accessors, and two parallel residual branches for F0 and energy.
 * predict runs one shared BiLSTM and feeds its output to both branches.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroProsodyPredictor.h"

#include <algorithm>
#include <stdexcept>

#include "Platform/Array/nn/convolution.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"

namespace sonarel {

KokoroDurationEncoder::KokoroDurationEncoder(int styDim, int dModel, int nLayers)
    : dModel_(dModel), styDim_(styDim), nLayers_(nLayers) {
  // Even slots hold BiLSTMs and odd slots AdaLayerNorms, registered under "lstms" so checkpoint
  // indices 0, 1, 2… line up; the forward pass depends on this order. dModel is taken as even: two
  // directions of dModel / 2 give back dModel channels, matching the next layer's dModel + styDim
  // input.
  for (int j = 0; j < nLayers; ++j) {
    lstms_.push_back(std::make_shared<BiLSTM>(dModel + styDim, dModel / 2));
    lstms_.push_back(std::make_shared<AdaLayerNorm>(styDim, dModel, 1e-5f));
  }
  register_modules("lstms", lstms_);
}

mx::array KokoroDurationEncoder::operator()(const mx::array& x, const mx::array& style,
                                            const std::optional<mx::array>&, const mx::array& mask) const {
  const mx::array zero(0.0f);
  const int T = x.shape(2), B = x.shape(0);
  const mx::array xt = mx::transpose(x, {2, 0, 1});                        // [T, B, d]
  // The style vector is repeated across all T steps so it can be concatenated to every frame.
  const mx::array S = mx::broadcast_to(style, {T, B, style.shape(-1)});  // [T, B, sty]
  mx::array h = mx::concatenate({xt, S}, -1);
  // Mask [B, T] becomes [T, B, 1] here to zero the padded frames.
  h = mx::where(mx::transpose(mx::expand_dims(mask, -1), {1, 0, 2}), zero, h);
  h = mx::transpose(h, {1, 2, 0});  // [B, d + sty, T]
  const mx::array m = mx::transpose(mx::expand_dims(mask, -1), {0, 2, 1});  // [B, 1, T]
  const int maskLen = mask.shape(-1);
  for (int j = 0; j < nLayers_; ++j) {
    auto lstm = std::dynamic_pointer_cast<BiLSTM>(lstms_[2 * j]);
    auto norm = std::dynamic_pointer_cast<AdaLayerNorm>(lstms_[2 * j + 1]);
    if (!lstm || !norm) throw std::invalid_argument("[KokoroDurationEncoder] Layer list out of order.");
    const int Tj = h.shape(2);
    // Only batch item 0 is read, as [Tj, d + sty], so the encoder handles one utterance per call.
    const mx::array item = mx::reshape(mx::slice(mx::transpose(h, {0, 2, 1}), {0, 0, 0}, {1, Tj, h.shape(1)}),
                                       {Tj, h.shape(1)});
    mx::array y = mx::transpose((*lstm)(item), {0, 2, 1});  // [1, 2 (d / 2), T]
    // The LSTM output is copied into a zero buffer of the mask's length, cut if longer and
    // zero-padded if shorter; 12 steps against a mask of 10 keep the first 10.
    const int L = std::min(y.shape(2), maskLen);
    mx::array z = mx::zeros({1, y.shape(1), maskLen}, mx::float32);
    z = mx::slice_update(z, mx::slice(y, {0, 0, 0}, {1, y.shape(1), L}), {0, 0, 0}, {1, y.shape(1), L});
    z = mx::transpose((*norm)(mx::transpose(z, {0, 2, 1}), style), {0, 2, 1});
    // Style is re-appended along channels so the next BiLSTM again sees d + sty inputs.
    h = mx::concatenate({z, mx::transpose(S, {1, 2, 0})}, 1);
    h = mx::where(m, zero, h);
  }
  return mx::transpose(h, {0, 2, 1});
}

KokoroProsodyPredictor::KokoroProsodyPredictor(int styleDim, int dHid, int nLayers, int maxDur, float dropout) {
  const int d = dHid, h = dHid / 2;
  textEncoder_ = std::make_shared<KokoroDurationEncoder>(styleDim, d, nLayers);
  lstm_ = std::make_shared<BiLSTM>(d + styleDim, h);
  durationProj_ = std::make_shared<LinearNorm>(d, maxDur);
  shared_ = std::make_shared<BiLSTM>(d + styleDim, h);
  for (auto* blocks : {&f0Blocks_, &nBlocks_}) {
    blocks->push_back(std::make_shared<AdainResBlock1d>(d, d, styleDim, false, dropout));
    blocks->push_back(std::make_shared<AdainResBlock1d>(d, h, styleDim, true, dropout));
    blocks->push_back(std::make_shared<AdainResBlock1d>(h, h, styleDim, false, dropout));
  }
  f0Proj_ = std::make_shared<mx::nn::Conv1d>(h, 1, 1, 1, 0, 1, 1, true);
  nProj_ = std::make_shared<mx::nn::Conv1d>(h, 1, 1, 1, 0, 1, 1, true);
  register_module("text_encoder", textEncoder_);
  register_module("lstm", lstm_);
  register_module("duration_proj", durationProj_);
  register_module("shared", shared_);
  register_modules("F0", f0Blocks_);
  register_modules("N", nBlocks_);
  register_module("F0_proj", f0Proj_);
  register_module("N_proj", nProj_);
}

std::pair<mx::array, mx::array> KokoroProsodyPredictor::predict(const mx::array& x, const mx::array& s) const {
  const mx::array y = mx::transpose((*shared_)(mx::transpose(x, {0, 2, 1})), {0, 2, 1});
  auto branch = [&](const std::vector<std::shared_ptr<AdainResBlock1d>>& blocks, mx::nn::Conv1d& proj) {
    mx::array t = y;
    for (const auto& b : blocks) t = (*b)(t, s);
    // The projection is applied on [B, frames, h], hence the swaps; the squeeze drops its single
    // output channel, leaving [B, frames].
    t = mx::swapaxes(proj(mx::swapaxes(t, 2, 1)), 2, 1);
    return mx::squeeze(t, 1);
  };
  return {branch(f0Blocks_, *f0Proj_), branch(nBlocks_, *nProj_)};
}

}  // namespace sonarel
