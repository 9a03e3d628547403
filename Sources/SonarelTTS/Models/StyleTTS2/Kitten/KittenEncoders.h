#pragma once
// Kitten's text encoder, duration encoder and prosody predictor: Kokoro's
// layers, keys and arithmetic under Kitten's names.

#include <string>
#include <utility>

#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroProsodyPredictor.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroTextEncoder.h"

namespace sonarel {

class KittenTextEncoder : public KokoroTextEncoder {
 public:
  using KokoroTextEncoder::KokoroTextEncoder;
  std::string name() const override { return "KittenTextEncoder"; }
};

using KittenDurationEncoder = KokoroDurationEncoder;

class KittenProsodyPredictor : public KokoroProsodyPredictor {
 public:
  using KokoroProsodyPredictor::KokoroProsodyPredictor;
  std::string name() const override { return "KittenProsodyPredictor"; }
  // x: [B, d + styleDim, F], s: [B, styleDim] -> (F0 [B, 2F], N [B, 2F]).
  std::pair<mx::array, mx::array> f0Ntrain(const mx::array& x, const mx::array& s) const { return predict(x, s); }
};

}  // namespace sonarel
