/*
 * Implements the text part of the model input, where token ids carry an optional padding mask, and
 * derives lengths and reindexed copies from them.
 */
#include "Libraries/OrvaneCommon/LMInput.h"

#include "Platform/Array/ops.h"

namespace orvane {

LMInput::Text::Text(mx::array tokens, std::optional<mx::array> mask)
    : tokens(std::move(tokens)), mask(std::move(mask)) {}

std::optional<mx::array> LMInput::Text::sequenceLengths() const {
  // With a [B, L] mask, summing its 0/1 entries per row gives each row's real-token count; for
  // example, [1, 1, 0] gives 2.
  if (mask) return mx::sum(mx::astype(*mask, mx::int32), -1);
  // Without a mask, every row of [B, L] tokens counts as fully real; 1-D tokens yield no lengths.
  if (tokens.ndim() == 2) return mx::full({tokens.shape(0)}, static_cast<int>(tokens.shape(1)), mx::int32);
  return std::nullopt;
}

int LMInput::Text::cacheSequenceLength() const {
  return tokens.ndim() == 0 ? 0 : static_cast<int>(tokens.shape(-1));
}

LMInput::Text LMInput::Text::indexed(const Indexer& index) const {
  return Text(index(tokens), mask ? std::optional<mx::array>(index(*mask)) : std::nullopt);
}

LMInput::Text LMInput::Text::indexedKeepingMask(const Indexer& index) const { return Text(index(tokens), mask); }

LMInput::LMInput(mx::array tokens, std::optional<mx::array> mask) : text(std::move(tokens), std::move(mask)) {}

LMInput::LMInput(Text text, std::optional<ProcessedImage> image, std::optional<ProcessedVideo> video,
                 std::optional<ProcessedAudio> audio)
    : text(std::move(text)), image(std::move(image)), video(std::move(video)), audio(std::move(audio)) {}

}  // namespace orvane
