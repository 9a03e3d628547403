/*
 * Quantizes a float weight into packed values, scales and optional biases, either at once or
 * lazily: for a deferred source the three parameters get their shapes and types up front and share
 * one pending job that runs the quantization when any of them is first read.
 */
#include "Platform/Array/nn/Detail/quantized_weight.h"

#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Array/ops.h"

namespace mx::nn::detail {

namespace {

struct PendingQuantization {
  std::shared_ptr<const Module> owner;
  const Parameter* source;
  QuantizationSpec spec;
  std::once_flag once;
  std::vector<array> parts;

  const array& part(size_t i) {
    // call_once lets the three readers share a single quantization, even across threads; owner is
    // then dropped, releasing the module that kept the source alive.
    std::call_once(once, [this] {
      parts = mx::quantize(source->value(), spec.group_size, spec.bits, spec.mode);
      owner.reset();
    });
    return parts[i];
  }
};

}  // namespace

void quantize_weight(const std::shared_ptr<const Module>& owner, const Parameter& source,
                     const QuantizationSpec& spec, Parameter& packed, Parameter& scales, Parameter& biases) {
  if (!source.is_deferred() || !owner) {
    auto parts = mx::quantize(source.value(), spec.group_size, spec.bits, spec.mode);
    packed = parts[0];
    scales = parts[1];
    if (parts.size() > 2) biases = parts[2];
    return;
  }
  // One row shows the shapes and types (and rejects bad settings now).
  const Shape& shape = source.shape();
  Shape row = shape;
  // A shape of [4096, 1024] becomes [1, 1024], so the probe is cheap yet has the real last-axis
  // widths.
  for (size_t i = 0; i + 1 < row.size(); ++i) row[i] = 1;
  const auto probe = mx::quantize(zeros(row, source.dtype()), spec.group_size, spec.bits, spec.mode);
  auto pending = std::make_shared<PendingQuantization>();
  pending->owner = owner;
  pending->source = &source;
  pending->spec = spec;
  Parameter* targets[3] = {&packed, &scales, &biases};
  for (size_t i = 0; i < probe.size(); ++i) {
    Shape s = shape;
    s.back() = probe[i].shape(-1);
    targets[i]->defer(std::move(s), probe[i].dtype(), [pending, i] { return pending->part(i); });
  }
}

}  // namespace mx::nn::detail
