#pragma once
// Rotary position embeddings: the scaled frequency variants, the reading and
// checking of a model's "rope_scaling" dictionary, the factory that picks a
// layer from it, and the call that applies a layer at a cache's offset.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/RoPEOffset.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/nn/positional_encoding.h"

namespace orvane {

class KVCache;

// The "rope_scaling" dictionary of config.json.
using RoPEScalingConfig = std::map<std::string, StringOrNumber>;

// Kinds of the YaRN family, and every kind the default validation accepts.
const std::set<std::string>& yarnTypes();
const std::set<std::string>& supportedRoPETypes();

// A rotary layer: called with one offset for the batch or one per row.
// Frequencies are float32, one per rotated pair, computed once; they are no
// checkpoint weights.
class RoPELayer : public mx::nn::Module, public mx::nn::OffsetLayer, public mx::nn::ArrayOffsetLayer {
 public:
  using mx::nn::OffsetLayer::operator();
  using mx::nn::ArrayOffsetLayer::operator();
};

// Plain rotary embedding with base^(2i/d) frequencies, angles scaled by `scale`.
class StandardRoPE : public RoPELayer {
 public:
  StandardRoPE(int dims, bool traditional, float base, float scale);
  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offset) override;
  std::string name() const override { return "RoPE"; }

  int dims() const { return dims_; }
  bool traditional() const { return traditional_; }
  float base() const { return base_; }
  float scale() const { return scale_; }

 private:
  int dims_;
  bool traditional_;
  float base_;
  float scale_;
};

// The Llama 3.1 frequency rule: long wavelengths slowed by "factor", a smooth
// blend between "low_freq_factor" and "high_freq_factor".
class Llama3RoPE : public RoPELayer {
 public:
  Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
             const std::optional<RoPEScalingConfig>& scalingConfig);
  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offset) override;
  std::string name() const override { return "Llama3RoPE"; }
  const mx::array& freqs() const { return freqs_; }

 private:
  int dims_;
  int maxPositionEmbeddings_;
  bool traditional_;
  mx::array freqs_;
};

// Rotates the first rotatedDims/2 entries of each half of the head and
// passes the rest through; frequencies keep the full-rotation exponents.
class ProportionalRoPE : public RoPELayer {
 public:
  ProportionalRoPE(int dims, bool traditional, float base, const std::optional<RoPEScalingConfig>& scalingConfig);
  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offset) override;
  std::string name() const override { return "ProportionalRoPE"; }
  int rotatedDims() const { return rotatedDims_; }
  const std::optional<mx::array>& freqs() const { return freqs_; }

 private:
  template <class Offset>
  mx::array apply(const mx::array& x, const Offset& offset);

  int dims_;
  bool traditional_;
  int rotatedDims_;
  std::optional<mx::array> freqs_;
};

// YaRN: frequencies blended between original and slowed by a linear ramp,
// the rotated features scaled by an attention factor.
class YarnRoPE : public RoPELayer {
 public:
  YarnRoPE(int dimensions, bool traditional = false, int maxPositionEmbeddings = 2048, float base = 10000.0f,
           float scalingFactor = 1.0f, int originalMaxPositionEmbeddings = 4096, float betaFast = 32.0f,
           float betaSlow = 1.0f, float mscale = 1.0f, float mscaleAllDim = 0.0f);
  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offset) override;
  std::string name() const override { return "YarnRoPE"; }
  float mscale() const { return mscale_; }
  const mx::array& freqs() const { return freqs_; }

 private:
  int dimensions_;
  bool traditional_;
  float mscale_;
  mx::array freqs_;
};

// NTK-aware scaling: the base raised by alpha^(d / (d - 2)).
class DynamicNTKAlphaRoPE : public RoPELayer {
 public:
  DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha, bool traditional = false);
  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offset) override;
  std::string name() const override { return "DynamicNTKAlphaRoPE"; }
  const mx::array& freqs() const { return freqs_; }

 private:
  int dimensions_;
  bool traditional_;
  mx::array freqs_;
};

// LongRoPE ("su"): per-pair long factors, rotated features scaled.
class SuScaledRoPE : public RoPELayer {
 public:
  SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
               const std::vector<float>& shortFactor, const std::vector<float>& longFactor,
               std::optional<float> shortMScale = std::nullopt, std::optional<float> longMScale = std::nullopt);
  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offset) override;
  std::string name() const override { return "SuScaledRoPE"; }
  float scale() const { return scale_; }
  const mx::array& freqs() const { return freqs_; }

 private:
  int dimensions_;
  int originalMaxPositionEmbeddings_;
  mx::array freqs_;
  float scale_;
};

// Picks the layer for a scaling dictionary (see the kinds of
// supportedRoPETypes()). A dictionary that would build no layer throws
// ModelFactoryError::invalidConfiguration with the reason.
std::shared_ptr<RoPELayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RoPEScalingConfig>& scalingConfig,
                                          std::optional<int> maxPositionEmbeddings);

// Throws ModelFactoryError::invalidConfiguration("<context>: <message>") for
// the first fault; `supportedTypes` defaults to supportedRoPETypes().
void validateRoPEConfiguration(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes = std::nullopt);
void validateMROPESection(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context);

// x: queries or keys [B, H, L, D]; rotated from the offset the cache reports
// (its ropeOffset, which may differ per row), or from 0 without a cache.
mx::array applyRotaryPosition(RoPELayer& rope, const mx::array& x, const KVCache* cache);
mx::array applyRotaryPosition(RoPELayer& rope, const mx::array& x, const std::optional<RoPEOffset>& offset);

}  // namespace orvane
