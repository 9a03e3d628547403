/*
 * Builds dense layers that compute x W^T plus an optional bias, together with their quantized
 * counterparts. Every constructor first delegates to the NoInit form, so the weight and bias slots
 * are registered in a fixed order before any value is set. For the quantized layer, scales, biases
 * and global_scale follow in the same way. The float layer either defers a uniform initialisation
 * or takes given arrays after checking their ranks and shapes. QuantizedLinear packs an existing
 * Linear's weight, copies or re-defers its bias, and ends frozen.
 */
#include "Platform/Array/nn/linear.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/nn/Detail/quantized_weight.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace mx::nn {

namespace {

// Captures the shape (moved in) and the scale by value, so the initialiser outlives this call.
Parameter::Initializer uniform_init(Shape shape, double scale) {
  return [shape = std::move(shape), scale] { return random::uniform(-scale, scale, shape, float32); };
}

void check_dims(const char* layer, int input_dims, int output_dims) {
  if (input_dims <= 0 || output_dims <= 0)
    throw std::invalid_argument(std::string("[") + layer + "] Dimensions must be positive, got " +
                                std::to_string(input_dims) + " inputs and " + std::to_string(output_dims) +
                                " outputs.");
}

}  // namespace

Linear::Linear(NoInit) {
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
}

Linear::Linear(int input_dims, int output_dims, bool bias) : Linear(NoInit{}) {
  check_dims("Linear", input_dims, output_dims);
  // With 256 inputs the bound is sqrt(1 / 256) = 0.0625, so both weight and bias are drawn from
  // [-0.0625, 0.0625].
  const double scale = std::sqrt(1.0 / input_dims);
  weight_.defer({output_dims, input_dims}, float32, uniform_init({output_dims, input_dims}, scale));
  if (bias) bias_.defer({output_dims}, float32, uniform_init({output_dims}, scale));
}

Linear::Linear(array weight, std::optional<array> bias) : Linear(NoInit{}) {
  if (weight.ndim() != 2)
    throw std::invalid_argument("[Linear] The weight must be 2-d but has shape " +
                                mx::detail::shape_string(weight.shape()) + ".");
  // The bias must be 1-d with one entry per weight row; for example, weight [10, 4] needs bias
  // [10].
  if (bias && (bias->ndim() != 1 || bias->shape(0) != weight.shape(0)))
    throw std::invalid_argument("[Linear] The bias of shape " + mx::detail::shape_string(bias->shape()) +
                                " does not match the weight of shape " + mx::detail::shape_string(weight.shape()) +
                                ".");
  weight_ = std::move(weight);
  // Without a bias the slot stays registered but holds no value, so the module-tree traversals
  // skip it.
  if (bias) bias_ = std::move(*bias);
}

std::pair<int, int> Linear::shape() const { return {weight_.shape()[0], weight_.shape()[1]}; }

array Linear::operator()(const array& x) {
  array y = matmul(x, transpose(weight_.value()));
  // The bias broadcasts over every leading axis of x.
  if (bias_.has_value()) y = y + bias_.value();
  return y;
}

ModulePtr Linear::to_quantized(int group_size, int bits, QuantizationMode mode) {
  return std::make_shared<QuantizedLinear>(*this, group_size, bits, mode);
}

// ---- quantized

void QuantizedLinear::register_quantized() {
  register_parameter("scales", scales_);
  register_parameter("biases", biases_);
  register_parameter("global_scale", global_scale_);
}

QuantizedLinear::QuantizedLinear(const Linear& source, int group_size, int bits, QuantizationMode mode)
    : Linear(NoInit{}), group_size_(group_size), bits_(bits), mode_(mode) {
  register_quantized();
  detail::quantize_weight(source.weak_from_this().lock(), source.weight_parameter(), {group_size, bits, mode},
                          weight_, scales_, biases_);
  const Parameter& b = source.bias_parameter();
  if (b.has_value()) {
    // A still-deferred source bias is deferred again here, so quantizing does not run its
    // initialiser. The closure holds the source's shared owner, which keeps the referenced
    // Parameter b alive. A source without a shared owner has its bias read immediately instead.
    if (b.is_deferred()) {
      auto owner = source.weak_from_this().lock();
      if (owner) bias_.defer(b.shape(), b.dtype(), [owner, &b] { return b.value(); });
      else bias_ = b.value();
    } else {
      bias_ = b.value();
    }
  }
  // The copied bias is frozen along with the packed parts.
  freeze();
}

// The temporary Linear is shared-owned only until the end of this full-expression, which covers
// the delegated constructor.
QuantizedLinear::QuantizedLinear(int input_dims, int output_dims, bool bias, int group_size, int bits,
                                 QuantizationMode mode)
    : QuantizedLinear(*std::make_shared<Linear>(input_dims, output_dims, bias), group_size, bits, mode) {}

QuantizedLinear::QuantizedLinear(array weight, array scales, std::optional<array> biases, std::optional<array> bias,
                                 int group_size, int bits, QuantizationMode mode, std::optional<array> global_scale)
    : Linear(NoInit{}), group_size_(group_size), bits_(bits), mode_(mode) {
  register_quantized();
  weight_ = std::move(weight);
  scales_ = std::move(scales);
  if (biases) biases_ = std::move(*biases);
  if (bias) bias_ = std::move(*bias);
  if (global_scale) global_scale_ = std::move(*global_scale);
  // The parts are stored as given, without checking their shapes against group_size or bits.
  freeze();
}

// With 4 bits, each uint32 word holds 8 values, so a packed width of 512 reports 4096 inputs.
// Multiplying in int64 before dividing keeps the product from overflowing int.
std::pair<int, int> QuantizedLinear::shape() const {
  // Packed words hold 32 / bits values each.
  return {weight_.shape()[0], int(int64_t(weight_.shape()[1]) * 32 / bits_)};
}

array QuantizedLinear::operator()(const array& x) {
  // true selects the transposed packed weight, so the result is x W^T as in the float layer.
  // Missing biases or global_scale are passed as empty optionals.
  array y = quantized_matmul(x, weight_.value(), scales_.value(), biases_.optional(), true, group_size_, bits_, mode_,
                             global_scale_.optional());
  if (bias_.has_value()) y = y + bias_.value();
  return y;
}

void QuantizedLinear::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Linear::unfreeze(recursive, keys, strict);
  // freeze(false) re-freezes this module's own parameters, bias included, while children keep the
  // unfreeze just applied.
  freeze(false);
}

}  // namespace mx::nn
