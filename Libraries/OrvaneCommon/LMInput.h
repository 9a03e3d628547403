#pragma once
// The model input an input processor produces: token ids with their optional
// padding mask, and optional processed image, video and audio.

#include <functional>
#include <optional>
#include <vector>

#include "Platform/Array/array.h"

namespace orvane {

// Temporal, height and width extents of a patch grid.
struct THW {
  int t = 0;
  int h = 0;
  int w = 0;
  int product() const { return t * h * w; }
  friend bool operator==(const THW&, const THW&) = default;
};

struct LMInput {
  struct Text {
    using Indexer = std::function<mx::array(const mx::array&)>;

    // tokens: [L] or [B, L]; mask: same shape, 1 for real tokens, 0 for padding.
    explicit Text(mx::array tokens, std::optional<mx::array> mask = std::nullopt);

    mx::array tokens;
    std::optional<mx::array> mask;

    // Per row: the mask's sum over its last axis, or the width L for [B, L]
    // tokens without a mask; absent otherwise. int32 [B].
    std::optional<mx::array> sequenceLengths() const;
    // 0 for zero-dimensional tokens, else the size of the last axis.
    int cacheSequenceLength() const;

    // Tokens and mask indexed the same way (an absent mask stays absent).
    Text indexed(const Indexer& index) const;
    // Tokens indexed; the mask kept whole, as it was.
    Text indexedKeepingMask(const Indexer& index) const;
  };

  struct ProcessedImage {
    mx::array pixels;
    std::optional<mx::array> positionIds;
    std::optional<std::vector<THW>> frames;
  };

  struct ProcessedVideo {
    mx::array pixels;
    std::optional<mx::array> positionIds;
    std::optional<std::vector<THW>> frames;
  };

  struct ProcessedAudio {
    mx::array features;
    std::optional<mx::array> mask;
    static ProcessedAudio fromSamples(mx::array samples) { return {std::move(samples), std::nullopt}; }
  };

  explicit LMInput(mx::array tokens, std::optional<mx::array> mask = std::nullopt);
  LMInput(Text text, std::optional<ProcessedImage> image, std::optional<ProcessedVideo> video = std::nullopt,
          std::optional<ProcessedAudio> audio = std::nullopt);

  Text text;
  std::optional<ProcessedImage> image;
  std::optional<ProcessedVideo> video;
  std::optional<ProcessedAudio> audio;
};

}  // namespace orvane
