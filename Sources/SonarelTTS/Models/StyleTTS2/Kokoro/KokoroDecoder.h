#pragma once
// Acoustic decoder: aligned text features, pitch and energy curves mixed by
// style-adaptive residual blocks (the last doubling the frame rate), then
// the waveform generator.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleDecoder.h"

namespace sonarel {

struct KokoroConfig;
class KokoroGenerator;

class KokoroDecoder : public StyleDecoderStack {
 public:
  explicit KokoroDecoder(const KokoroConfig& config);
  std::string name() const override { return "KokoroDecoder"; }

  // asr: [1, H, T], f0Curve and n: [1, 2T], s: [1, styleDim] -> [1, 1, 2T * U].
  mx::array operator()(const mx::array& asr, const mx::array& f0Curve, const mx::array& n,
                       const mx::array& s) const;

  KokoroGenerator& generator() const { return *generator_; }

 private:
  std::shared_ptr<KokoroGenerator> generator_;
};

}  // namespace sonarel
