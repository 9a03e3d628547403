/*
 * Builds and runs the decoder stack the two models share. The pitch and energy curves each go
 * through a stride-2 convolution and are joined to the text features for one encode block. The
 * decode blocks then run in order, each taking the projected text features and both curves again,
 * until an upsampling block has run.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleDecoder.h"

#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"

namespace sonarel {

StyleDecoderStack::StyleDecoderStack(int hidden, int style, int asrRes, int inner, int output) {
  // Input width hidden + 2 is the H text channels plus one pitch channel and one energy channel.
  encode_ = std::make_shared<AdainResBlock1d>(hidden + 2, inner, style, false, 0.0f);
  for (int i = 0; i < 3; ++i)
    decode_.push_back(std::make_shared<AdainResBlock1d>(inner + asrRes + 2, inner, style, false, 0.0f));
  decode_.push_back(std::make_shared<AdainResBlock1d>(inner + asrRes + 2, output, style, true, 0.0f));
  // Kernel 3, stride 2 and padding 1 halve a 2T-sample curve to T frames, matching asr's frame
  // count so the channel concatenations line up.
  f0Conv_ = std::make_shared<WeightNormedConv>(1, 1, 3, 2, 1, 1, 1, true, false);
  nConv_ = std::make_shared<WeightNormedConv>(1, 1, 3, 2, 1, 1, 1, true, false);
  asrRes_.push_back(std::make_shared<WeightNormedConv>(hidden, asrRes, 1, 1, 0, 1, 1, true, false));
  register_module("encode", encode_);
  register_modules("decode", decode_);
  register_module("F0_conv", f0Conv_);
  register_module("N_conv", nConv_);
  register_modules("asr_res", asrRes_);
}

mx::array StyleDecoderStack::features(const mx::array& asr, const mx::array& f0Curve, const mx::array& n,
                                      const mx::array& s) const {
  const mx::array f0 = convChannelsFirst(*f0Conv_, mx::expand_dims(f0Curve, 1));  // [1, 1, T]
  const mx::array en = convChannelsFirst(*nConv_, mx::expand_dims(n, 1));
  mx::array x = (*encode_)(mx::concatenate({asr, f0, en}, 1), s);
  const mx::array asrRes = convChannelsFirst(*asrRes_[0], asr);
  bool concatenate = true;
  for (const auto& block : decode_) {
    if (concatenate) x = mx::concatenate({x, asrRes, f0, en}, 1);
    x = (*block)(x, s);
    // After a block reports an upsampling type, its output is longer than the T-frame side inputs,
    // so they are no longer concatenated.
    if (block->upsampleType() != "none") concatenate = false;
  }
  return x;
}

}  // namespace sonarel
