#pragma once
// Kitten's acoustic decoder: Kokoro's blocks and keys with Kitten's widths
// (max_conv_dim inside, decoder_out_dim out), ending in the Kitten generator.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleDecoder.h"

namespace sonarel {

struct KittenTTSConfig;
class KittenGenerator;

class KittenDecoder : public StyleDecoderStack {
 public:
  explicit KittenDecoder(const KittenTTSConfig& config);
  std::string name() const override { return "KittenDecoder"; }

  // asr: [1, H, T], f0Curve and n: [1, 2T], s: [1, styleDim] -> [1, 1, 2T * U].
  mx::array operator()(const mx::array& asr, const mx::array& f0Curve, const mx::array& n,
                       const mx::array& s) const;

  KittenGenerator& generator() const { return *generator_; }

 private:
  std::shared_ptr<KittenGenerator> generator_;
};

}  // namespace sonarel
