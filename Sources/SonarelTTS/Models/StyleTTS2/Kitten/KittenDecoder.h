#pragma once
// Kitten's acoustic decoder: Kokoro's blocks and keys with Kitten's widths
// (max_conv_dim inside, decoder_out_dim out), ending in the Kitten generator.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace sonarel {

struct KittenTTSConfig;
class AdainResBlock1d;
class WeightNormedConv;
class KittenGenerator;

class KittenDecoder : public mx::nn::Module {
 public:
  explicit KittenDecoder(const KittenTTSConfig& config);
  std::string name() const override { return "KittenDecoder"; }

  // asr: [1, H, T], f0Curve and n: [1, 2T], s: [1, styleDim] -> [1, 1, 2T * U].
  mx::array operator()(const mx::array& asr, const mx::array& f0Curve, const mx::array& n,
                       const mx::array& s) const;

  KittenGenerator& generator() const { return *generator_; }

 private:
  std::shared_ptr<AdainResBlock1d> encode_;
  std::vector<std::shared_ptr<AdainResBlock1d>> decode_;
  std::shared_ptr<WeightNormedConv> f0Conv_, nConv_;
  std::vector<std::shared_ptr<WeightNormedConv>> asrRes_;
  std::shared_ptr<KittenGenerator> generator_;
};

}  // namespace sonarel
