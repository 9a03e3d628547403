#pragma once
// Duration encoder (BiLSTMs alternating with style layer norms) and the
// prosody predictor: duration logits and frame-rate F0 and energy curves.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace mx::nn {
class Conv1d;
}

namespace sonarel {

class BiLSTM;
class LinearNorm;
class AdainResBlock1d;

class KokoroDurationEncoder : public mx::nn::Module {
 public:
  KokoroDurationEncoder(int styDim, int dModel, int nLayers);
  std::string name() const override { return "KokoroDurationEncoder"; }
  // x: [1, d, T], style [1, styDim], mask [1, T] true at padding -> [1, T, d + styDim].
  mx::array operator()(const mx::array& x, const mx::array& style, const std::optional<mx::array>& textLengths,
                       const mx::array& mask) const;

 private:
  int dModel_, styDim_, nLayers_;
  std::vector<std::shared_ptr<mx::nn::Module>> lstms_;
};

class KokoroProsodyPredictor : public mx::nn::Module {
 public:
  KokoroProsodyPredictor(int styleDim, int dHid, int nLayers, int maxDur, float dropout);
  std::string name() const override { return "KokoroProsodyPredictor"; }

  KokoroDurationEncoder& textEncoder() const { return *textEncoder_; }
  BiLSTM& lstm() const { return *lstm_; }
  LinearNorm& durationProj() const { return *durationProj_; }
  // x: [B, d + styleDim, F], s: [B, styleDim] -> (F0 [B, 2F], N [B, 2F]).
  std::pair<mx::array, mx::array> predict(const mx::array& x, const mx::array& s) const;

 private:
  std::shared_ptr<KokoroDurationEncoder> textEncoder_;
  std::shared_ptr<BiLSTM> lstm_;
  std::shared_ptr<LinearNorm> durationProj_;
  std::shared_ptr<BiLSTM> shared_;
  std::vector<std::shared_ptr<AdainResBlock1d>> f0Blocks_, nBlocks_;
  std::shared_ptr<mx::nn::Conv1d> f0Proj_, nProj_;
};

}  // namespace sonarel
