#pragma once
// Fills the packed weight, scales and offsets of a quantized layer from the
// float weight of the layer it replaces. Internal to the layers.

#include <memory>

#include "Platform/Array/nn/module.h"
#include "Platform/Array/nn/quantize.h"

namespace mx::nn::detail {

// weight: [rows, cols]. When `source` is deferred, so are the results: they
// take their shapes from the settings and quantize the source only when one
// is read (a checkpoint usually replaces all three first). `owner` keeps the
// source alive until then. `biases` stays absent for modes without offsets.
void quantize_weight(const std::shared_ptr<const Module>& owner, const Parameter& source,
                     const QuantizationSpec& spec, Parameter& packed, Parameter& scales, Parameter& biases);

}  // namespace mx::nn::detail
