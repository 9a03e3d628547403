/*
 * Builds the shared style decoder stack with Kokoro's dimensions and attaches a KokoroGenerator.
 * The call runs the stack's feature path, then the generator with the same style vector and pitch
 * curve.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroDecoder.h"

#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroConfig.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroGenerator.h"

namespace sonarel {

// The last two arguments derive from upsampleInitialChannel; for example, 512 gives 1024 and 512.
KokoroDecoder::KokoroDecoder(const KokoroConfig& c)
    : StyleDecoderStack(int(c.hiddenDim), int(c.styleDim), int(c.asrResDim), 2 * int(c.istftnet.upsampleInitialChannel),
                        int(c.istftnet.upsampleInitialChannel)) {
  generator_ = std::make_shared<KokoroGenerator>(int(c.styleDim), c.istftnet);
  // The registered name is the prefix under which the generator's weights load.
  register_module("generator", generator_);
}

mx::array KokoroDecoder::operator()(const mx::array& asr, const mx::array& f0Curve, const mx::array& n,
                                    const mx::array& s) const {
  return (*generator_)(features(asr, f0Curve, n, s), s, f0Curve);
}

}  // namespace sonarel
