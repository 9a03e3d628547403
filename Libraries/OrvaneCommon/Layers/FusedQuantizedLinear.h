#pragma once
// One quantized product for several quantized projections that read the same
// input (query/key/value, the input projections of a gated delta-net): the
// fused layer with its outputs side by side, views that let the module tree
// keep working on slices of it, and a cache through which a model prepares
// the fusion once and may drop it again.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Array/nn/linear.h"

namespace orvane {

using LinearList = std::vector<std::shared_ptr<mx::nn::Linear>>;

struct FusedQuantizedLinearProjection {
  std::shared_ptr<mx::nn::QuantizedLinear> fused;
  // One per source, in order: row slices of the fused arrays, not copies.
  LinearList sourceViews;
};

// Fuses when there are at least two layers, all exactly QuantizedLinear with
// no bias and no global scale, the same bits, group size, mode, input count,
// element types and offset presence; otherwise nothing. With
// `keepOutputBiases`, layers that all have an output bias fuse too, their
// biases side by side in the fused layer.
std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(const LinearList& linears,
                                                                             bool keepOutputBiases = false);

// Installing the views failed; the sources were put back unless that failed too.
class FusedQuantizedLinearPreparationError : public std::exception {
 public:
  FusedQuantizedLinearPreparationError(std::exception_ptr installationError,
                                       std::exception_ptr rollbackError = nullptr);
  const std::exception_ptr& installationError() const { return installationError_; }
  const std::exception_ptr& rollbackError() const { return rollbackError_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::exception_ptr installationError_;
  std::exception_ptr rollbackError_;
  std::string message_;
};

class FusedQuantizedLinearProjectionCache {
 public:
  // Puts the given layers in place of the sources in the caller's module tree.
  using Installer = std::function<void(const LinearList&)>;

  // Fuses and installs the views on the first enabled call; returns whether a
  // fused layer is ready. A group found ineligible, or whose installation
  // failed, is not tried again until invalidate(). Disabled calls change nothing.
  // `keepOutputBiases` as for fuseQuantizedLinearProjections.
  bool prepare(bool enabled, const LinearList& linears, const Installer& installSourceModules,
               bool keepOutputBiases = false);
  // Drops the fused layer and allows a new preparation; no effect while one runs.
  void invalidate();
  bool isPrepared() const { return state_ == State::ready && fused_ != nullptr; }
  const std::shared_ptr<mx::nn::QuantizedLinear>& fused() const { return fused_; }

 private:
  enum class State { unprepared, preparing, ready, ineligible };
  State state_ = State::unprepared;
  std::shared_ptr<mx::nn::QuantizedLinear> fused_;
};

// The switch of the Qwen 3.5 gated delta-net fusion from "MLX_QWEN_FOUR_GDN",
// read once: absent or any value but "0", "false", "off" (trimmed, any case) is on.
bool qwen35FourGDNEnabled();
// The same rule for one value (nullptr: the variable is absent).
bool qwen35FourGDNEnabled(const char* value);

}  // namespace orvane
