/*
 * Builds the shared decoder stack with the config's widths and adds the Kitten generator under
 * "generator". A call runs the stack's features and then the generator. The generator also
 * receives the style and the unreduced pitch curve, which drives its harmonic source.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenDecoder.h"

#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenGenerator.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSConfig.h"

namespace sonarel {

KittenDecoder::KittenDecoder(const KittenTTSConfig& c)
    : StyleDecoderStack(int(c.hiddenDim), int(c.styleDim), int(c.asrResDim), int(c.maxConvDim),
                        int(c.decoderOutputWidth())) {
  generator_ = std::make_shared<KittenGenerator>(int(c.styleDim), c.istftnet);
  register_module("generator", generator_);
}

mx::array KittenDecoder::operator()(const mx::array& asr, const mx::array& f0Curve, const mx::array& n,
                                    const mx::array& s) const {
  return (*generator_)(features(asr, f0Curve, n, s), s, f0Curve);
}

}  // namespace sonarel
