#pragma once
// Acoustic decoder: aligned text features, pitch and energy curves mixed by
// style-adaptive residual blocks (the last doubling the frame rate), then
// the waveform generator.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace sonarel {

struct KokoroConfig;
class AdainResBlock1d;
class WeightNormedConv;
class KokoroGenerator;

class KokoroDecoder : public mx::nn::Module {
 public:
  explicit KokoroDecoder(const KokoroConfig& config);
  std::string name() const override { return "KokoroDecoder"; }

  // asr: [1, H, T], f0Curve and n: [1, 2T], s: [1, styleDim] -> [1, 1, 2T * U].
  mx::array operator()(const mx::array& asr, const mx::array& f0Curve, const mx::array& n,
                       const mx::array& s) const;

  KokoroGenerator& generator() const { return *generator_; }

 private:
  std::shared_ptr<AdainResBlock1d> encode_;
  std::vector<std::shared_ptr<AdainResBlock1d>> decode_;
  std::shared_ptr<WeightNormedConv> f0Conv_, nConv_;
  std::vector<std::shared_ptr<WeightNormedConv>> asrRes_;
  std::shared_ptr<KokoroGenerator> generator_;
};

}  // namespace sonarel
