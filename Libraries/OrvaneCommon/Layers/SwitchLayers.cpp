/*
 * Runs a token's chosen experts as gathered matrix products over weights stacked per expert, in
 * plain or quantized form, and wires three such maps (or a joint gate-and-up map plus a down map)
 * into a gated expert network. Each network call checks x, reshapes every token into a one-row
 * matrix and, once there are at least kSortThreshold assignments, sorts them by expert so the
 * gathered products see contiguous runs. The outputs are then put back in token order, or, when
 * the dtype and shape checks pass, unsorted and weighted in one pass by a SIMD-dispatched kernel
 * on the shared worker pool. A quantized map built from a weight that is not yet made defers
 * quantization until one of its parts is first read.
 */
#include "Libraries/OrvaneCommon/Layers/SwitchLayers.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "Libraries/OrvaneCommon/Layers/Detail/ExpertUnsortKernels.h"
#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/compile.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"
#include "Platform/Array/random.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace orvane {

namespace {

// Assignments from which tokens are sorted by expert.
constexpr size_t kSortThreshold = 64;

// Formats a shape for error messages, e.g. {2, 3} becomes "[2, 3]".
std::string shapeText(const mx::Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

void checkDims(const char* layer, int inputDims, int outputDims, int numExperts) {
  if (inputDims <= 0 || outputDims <= 0 || numExperts <= 0)
    throw std::invalid_argument(std::string("[") + layer + "] Dimensions must be positive, got " +
                                std::to_string(inputDims) + " inputs, " + std::to_string(outputDims) + " outputs, " +
                                std::to_string(numExperts) + " experts.");
}

// The packed parts of a weight still unmade, quantized once when first read.
struct PendingQuantization {
  // Holding the source module keeps the Parameter that `source` points into alive for as long as
  // any deferred part can still be read.
  std::shared_ptr<const mx::nn::Module> owner;
  const mx::nn::Parameter* source = nullptr;
  int groupSize, bits;
  mx::QuantizationMode mode;
  // call_once lets concurrent first reads of weight, scales or biases run the quantization a
  // single time, so all parts come from one quantize call.
  std::once_flag once;
  std::vector<mx::array> parts;
  mx::array part(size_t i) {
    std::call_once(once, [&] { parts = mx::quantize(source->value(), groupSize, bits, mode); });
    return parts.at(i);
  }
};

std::vector<mx::array> siluProduct(const std::vector<mx::array>& in) { return {mx::multiply(mx::silu(in[0]), in[1])}; }

// in[1] of shape [..., k] gains a trailing axis to scale each of the k rows of in[0] [..., k, D],
// and the sum over axis -2 gives [..., D].
std::vector<mx::array> weightedSum(const std::vector<mx::array>& in) {
  return {mx::sum(mx::multiply(in[0], mx::expand_dims(in[1], -1)), -2)};
}

// Frozen modules such as QuantizedSwitchLinear report no trainable parameters here.
bool hasTrainableParameters(const mx::nn::Module& m) { return !m.trainable_parameters().flattened().empty(); }

}  // namespace

// ---- SwitchLinear

SwitchLinear::SwitchLinear(NoInit, int inputDims, int outputDims, int numExperts)
    : inputDims_(inputDims), outputDims_(outputDims), numExperts_(numExperts) {
  // Both names are registered even when the bias stays empty, so the checkpoint keys are "weight"
  // and "bias". This constructor skips the dimension check, which the public ones and the
  // quantized subclass's source already did.
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
}

SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, bool bias)
    : SwitchLinear(NoInit{}, inputDims, outputDims, numExperts) {
  checkDims("SwitchLinear", inputDims, outputDims, numExperts);
  // e.g. inputDims 1024 gives a range of +-0.03125; defer draws the values only when the weight is
  // first read.
  const double scale = std::sqrt(1.0 / inputDims);
  mx::Shape shape{numExperts, outputDims, inputDims};
  weight_.defer(shape, mx::float32, [shape, scale] { return mx::random::uniform(-scale, scale, shape, mx::float32); });
  if (bias) bias_ = mx::zeros({numExperts, outputDims}, mx::float32);
}

SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, mx::array weight,
                           std::optional<mx::array> bias)
    : SwitchLinear(NoInit{}, inputDims, outputDims, numExperts) {
  checkDims("SwitchLinear", inputDims, outputDims, numExperts);
  // A weight of the wrong shape is rejected here rather than inside gather_mm.
  if (weight.shape() != mx::Shape{numExperts, outputDims, inputDims})
    throw std::invalid_argument("[SwitchLinear] The weight must be " +
                                shapeText({numExperts, outputDims, inputDims}) + ", got " +
                                shapeText(weight.shape()) + ".");
  if (bias && bias->shape() != mx::Shape{numExperts, outputDims})
    throw std::invalid_argument("[SwitchLinear] The bias must be " + shapeText({numExperts, outputDims}) + ", got " +
                                shapeText(bias->shape()) + ".");
  weight_ = std::move(weight);
  if (bias) bias_ = std::move(*bias);
}

mx::array SwitchLinear::addBias(mx::array y, const mx::array& indices) const {
  if (!bias_.has_value()) return y;
  // take picks one bias row per index, giving [..., outputDims]; the inserted axis -2 lets it
  // broadcast over the M rows of each product.
  return mx::add(y, mx::expand_dims(mx::take(bias_.value(), indices, 0), -2));
}

mx::array SwitchLinear::operator()(const mx::array& x, const mx::array& indices, bool sortedIndices) {
  // Transposing the weight to [numExperts, inputDims, outputDims] makes x [..., M, inputDims]
  // times the chosen expert yield [..., M, outputDims].
  mx::array y = mx::gather_mm(x, mx::swapaxes(weight_.value(), -1, -2), std::nullopt, indices, sortedIndices);
  return addBias(std::move(y), indices);
}

mx::nn::ModulePtr SwitchLinear::to_quantized(int groupSize, int bits, mx::QuantizationMode mode) {
  return std::make_shared<QuantizedSwitchLinear>(*this, groupSize, bits, mode);
}

// ---- QuantizedSwitchLinear

QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& source, int groupSize, int bits,
                                             mx::QuantizationMode mode)
    : SwitchLinear(NoInit{}, source.inputDims(), source.outputDims(), source.numExperts()),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  register_parameter("scales", scales_);
  register_parameter("biases", biases_);
  const mx::nn::Parameter& w = source.weightParameter();
  // lock() yields null when the source is not owned by a shared_ptr; a deferred weight then cannot
  // be kept alive and is quantized now.
  auto owner = source.weak_from_this().lock();
  if (!w.is_deferred() || !owner) {
    std::vector<mx::array> parts = mx::quantize(w.value(), groupSize, bits, mode);
    weight_ = parts[0];
    scales_ = parts[1];
    // A third part, the offsets, exists only for modes that return one, e.g. affine.
    if (parts.size() > 2) biases_ = parts[2];
  } else {
    // One expert row shows the packed shapes and types (and rejects bad settings now).
    std::vector<mx::array> probe = mx::quantize(mx::zeros({1, 1, w.shape()[2]}, w.dtype()), groupSize, bits, mode);
    auto pending = std::make_shared<PendingQuantization>();
    pending->owner = owner;
    pending->source = &w;
    pending->groupSize = groupSize;
    pending->bits = bits;
    pending->mode = mode;
    // This order matches the parts that quantize returns; the loop stops at probe.size(), so
    // biases_ stays empty when only two parts come back.
    mx::nn::Parameter* targets[3] = {&weight_, &scales_, &biases_};
    for (size_t i = 0; i < probe.size(); ++i) {
      mx::Shape s = w.shape();
      s.back() = probe[i].shape(-1);
      // Every deferred part shares `pending`, so reading any one of them quantizes the whole
      // weight.
      targets[i]->defer(std::move(s), probe[i].dtype(), [pending, i] { return pending->part(i); });
    }
  }
  if (source.biasParameter().has_value()) bias_ = source.biasParameter().value();
  // Freezing makes hasTrainableParameters false, which supportsDirectWeightedReduction requires.
  freeze(true);
}

mx::array QuantizedSwitchLinear::operator()(const mx::array& x, const mx::array& indices, bool sortedIndices) {
  // The packed weight stays [numExperts, outputDims, packed], so gather_qmm is told to transpose
  // it.
  mx::array y = mx::gather_qmm(x, weight_.value(), scales_.value(), biases_.optional(), std::nullopt, indices, true,
                               groupSize_, bits_, mode_, sortedIndices);
  return addBias(std::move(y), indices);
}

// ---- shared functions

mx::array compiledSiluProduct(const mx::array& gate, const mx::array& up) {
  // The function-local static compiles on the first call and is reused by every later call.
  static const mx::ArrayFunction f = mx::compile(&siluProduct, true);
  return f({gate, up})[0];
}

mx::array weightedExpertSum(const mx::array& y, const mx::array& w) {
  static const mx::ArrayFunction f = mx::compile(&weightedSum, true);
  return f({y, w})[0];
}

// m is the number of slots per token. With indices [[3, 0], [1, 2]], flat is [3, 0, 1, 2], order
// [1, 2, 3, 0], order / 2 picks token rows [0, 1, 1, 0], and inverse is [3, 0, 1, 2], the sorted
// position of each assignment.
GatherSortResult gatherSort(const mx::array& x, const mx::array& indices) {
  const int m = indices.shape(-1);
  mx::array flat = mx::flatten(indices);
  mx::array order = mx::argsort(flat);
  mx::array inverse = mx::argsort(order);
  // flatten(x, 0, -3) turns [N, 1, 1, D] into [N, 1, D], so rows is [N * k, 1, D], with one batch
  // entry per sorted index.
  mx::array rows = mx::take(mx::flatten(x, 0, -3), mx::floor_divide(order, mx::array(m, order.dtype())), 0);
  return {rows, mx::take(flat, order, 0), inverse};
}

mx::array scatterUnsort(const mx::array& x, const mx::array& invOrder, const std::optional<mx::Shape>& shape) {
  mx::array y = mx::take(x, invOrder, 0);
  // e.g. unflattening axis 0 to indices' [N, k] turns [N * k, 1, D] into [N, k, 1, D].
  if (shape) y = mx::unflatten(y, 0, *shape);
  return y;
}

mx::array weightedExpertUnsort(const mx::array& sortedOutputs, const mx::array& inverseOrder,
                               const mx::array& weights) {
  const int K = detail::kUnsortSlots;
  const bool ok = sortedOutputs.ndim() == 2 && sortedOutputs.dtype() == mx::bfloat16 &&
                  sortedOutputs.shape(1) % 64 == 0 && weights.ndim() == 2 && weights.shape(1) == K &&
                  weights.dtype() == mx::bfloat16 && weights.size() >= kSortThreshold &&
                  sortedOutputs.shape(0) == weights.shape(0) * K && inverseOrder.ndim() == 1 &&
                  inverseOrder.dtype() == mx::uint32 && inverseOrder.shape(0) == sortedOutputs.shape(0);
  if (!ok)
    throw std::invalid_argument("[weightedExpertUnsort] Needs bfloat16 outputs [N * 8, D] with D % 64 == 0, uint32 "
                                "order [N * 8] and bfloat16 weights [N, 8] (N >= 8), got " +
                                shapeText(sortedOutputs.shape()) + ", " + shapeText(inverseOrder.shape()) + " and " +
                                shapeText(weights.shape()) + ".");
  const int N = weights.shape(0), D = sortedOutputs.shape(1);
  // Contiguous copies let the raw pointers below step through dense rows.
  mx::array so = mx::contiguous(sortedOutputs), inv = mx::contiguous(inverseOrder), w = mx::contiguous(weights);
  // A bad order would read outside the outputs.
  const uint32_t* ip = inv.data<uint32_t>();
  for (size_t i = 0; i < inv.size(); ++i)
    if (ip[i] >= inv.size())
      throw std::invalid_argument("[weightedExpertUnsort] Order entry " + std::to_string(ip[i]) + " at " +
                                  std::to_string(i) + " is outside the " + std::to_string(inv.size()) + " rows.");
  mx::array out = mx::array::empty({N, D}, mx::bfloat16);
  detail::ExpertUnsortKernel kernel = detail::scalar::weightedExpertUnsort;
  // The AVX-512 or AVX2 kernel is used when the CPU level reports it; anything else gets the
  // scalar kernel.
  if (mx::cpu::activeIsaLevel() == mx::cpu::IsaLevel::avx512) {
    kernel = detail::avx512::weightedExpertUnsort;
  } else if (mx::cpu::activeIsaLevel() == mx::cpu::IsaLevel::avx2) {
    kernel = detail::avx2::weightedExpertUnsort;
  }
  // The kernels take bfloat16 values as their raw 16-bit patterns.
  const auto* sp = reinterpret_cast<const uint16_t*>(so.data<mx::bfloat16_t>());
  const auto* wp = reinterpret_cast<const uint16_t*>(w.data<mx::bfloat16_t>());
  auto* op = reinterpret_cast<uint16_t*>(out.data<mx::bfloat16_t>());
  // Aims at about 32768 output-by-slot elements per task: D = 2048 with K = 8 gives 2 tokens per
  // chunk, and D = 8192 gives 0, which is raised to 1.
  const size_t grain = std::max<size_t>(1, (size_t(1) << 15) / (size_t(D) * K));
  platform::WorkerPool::shared().parallelFor(size_t(N), grain,
                                             [&](size_t b, size_t e) { kernel(sp, ip, wp, op, D, b, e); });
  return out;
}

// ---- SwitchGLU

SwitchGLU::SwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias)
    : SwitchGLU(inputDims, hiddenDims, numExperts, [](const mx::array& x) { return mx::silu(x); }, bias) {
  // The compiled product set here takes precedence over activation_ in projectExperts.
  activationProduct_ = ExpertActivationProduct(compiledSiluProduct);
}

SwitchGLU::SwitchGLU(int inputDims, int hiddenDims, int numExperts, ExpertActivation activation, bool bias)
    : gateProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      upProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)),
      inputDims_(inputDims),
      hiddenDims_(hiddenDims),
      numExperts_(numExperts),
      activation_(std::move(activation)) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

std::pair<mx::array, std::optional<mx::array>> SwitchGLU::projectExperts(const mx::array& xIn,
                                                                         const mx::array& indices) {
  if (xIn.ndim() == 0 || xIn.shape(-1) != inputDims_)
    throw std::invalid_argument("[SwitchGLU] x must end in " + std::to_string(inputDims_) + " features, got " +
                                shapeText(xIn.shape()) + ".");
  // [N, D] becomes [N, 1, 1, D]: each token is a one-row matrix whose batch axes [N, 1] broadcast
  // against indices [N, k].
  mx::array x = transformInput(mx::expand_dims(xIn, {-2, -3}));
  mx::array idx = indices;
  std::optional<mx::array> inverse;
  // e.g. 8 tokens with 8 slots give 64 assignments and are sorted; 7 tokens give 56 and are not.
  const bool sorted = indices.size() >= kSortThreshold;
  if (sorted) {
    GatherSortResult s = gatherSort(x, indices);
    x = s.rows;
    idx = s.sortedIndices;
    inverse = s.inverseOrder;
  }
  mx::array up = (*upProj)(x, idx, sorted);
  mx::array gate = (*gateProj)(x, idx, sorted);
  mx::array h = activationProduct_ ? (*activationProduct_)(gate, up) : mx::multiply(activation_(gate), up);
  h = transformHidden(h);
  // Unsorted, the result is [N, k, 1, inputDims]; sorted, it is [N * k, 1, inputDims] in expert
  // order.
  return {(*downProj)(h, idx, sorted), inverse};
}

mx::array SwitchGLU::operator()(const mx::array& x, const mx::array& indices) {
  auto [out, inverse] = projectExperts(x, indices);
  // Sorting is undone before the squeeze, so both paths return [N, k, inputDims].
  if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
  return mx::squeeze(out, -2);
}

bool SwitchGLU::supportsDirectWeightedReduction(const mx::array& x, const mx::array& indices,
                                                const mx::array& weights) const {
  if (inputDims_ % 64 != 0) return false;
  if (x.ndim() != 2 || x.shape(1) != inputDims_ || x.dtype() != mx::bfloat16) return false;
  if (indices.ndim() != 2 || indices.shape(0) != x.shape(0) || indices.shape(1) != detail::kUnsortSlots ||
      indices.dtype() != mx::uint32)
    return false;
  if (weights.shape() != indices.shape() || weights.dtype() != mx::bfloat16) return false;
  if (indices.size() < kSortThreshold) return false;
  // typeid must match exactly, so a subclass of QuantizedSwitchLinear or a plain SwitchLinear
  // falls back to the general path.
  for (const auto* p : {&gateProj, &upProj, &downProj})
    if (!*p || typeid(**p) != typeid(QuantizedSwitchLinear) || (*p)->hasBias()) return false;
  return !hasTrainableParameters(*this);
}

mx::array SwitchGLU::callAndWeightedReduce(const mx::array& x, const mx::array& indices, const mx::array& weights,
                                           bool fuseSortedReduction) {
  if (fuseSortedReduction && supportsDirectWeightedReduction(x, indices, weights)) {
    auto [out, inverse] = projectExperts(x, indices);
    // The fused kernel needs the sorted [N * k, 1, inputDims] bfloat16 layout; any other output
    // goes through unsort and weightedExpertSum.
    if (inverse && out.ndim() == 3 && out.shape(-2) == 1 && out.shape(-1) == inputDims_ &&
        out.dtype() == mx::bfloat16)
      return weightedExpertUnsort(mx::squeeze(out, -2), mx::astype(*inverse, mx::uint32), weights);
    if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
    return weightedExpertSum(mx::squeeze(out, -2), weights);
  }
  // The general path unsorts fully, then sums the k outputs with the router weights.
  return weightedExpertSum((*this)(x, indices), weights);
}

// ---- FusedGateUpSwitchGLU

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias)
    : FusedGateUpSwitchGLU(inputDims, hiddenDims, numExperts, [](const mx::array& x) { return mx::silu(x); }, bias) {
  // The compiled product set here takes precedence over activation_ in operator().
  activationProduct_ = ExpertActivationProduct(compiledSiluProduct);
}

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, ExpertActivation activation,
                                           bool bias)
    : gateUpProj(std::make_shared<SwitchLinear>(inputDims, 2 * hiddenDims, numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)),
      inputDims_(inputDims),
      hiddenDims_(hiddenDims),
      numExperts_(numExperts),
      activation_(std::move(activation)) {
  register_module("gate_up_proj", gateUpProj);
  register_module("down_proj", downProj);
}

mx::array FusedGateUpSwitchGLU::operator()(const mx::array& xIn, const mx::array& indices) {
  if (xIn.ndim() == 0 || xIn.shape(-1) != inputDims_)
    throw std::invalid_argument("[FusedGateUpSwitchGLU] x must end in " + std::to_string(inputDims_) +
                                " features, got " + shapeText(xIn.shape()) + ".");
  // Unlike SwitchGLU there is no input hook; the reshape and the sort rule are the same.
  mx::array x = mx::expand_dims(xIn, {-2, -3});
  mx::array idx = indices;
  std::optional<mx::array> inverse;
  const bool sorted = indices.size() >= kSortThreshold;
  if (sorted) {
    GatherSortResult s = gatherSort(x, indices);
    x = s.rows;
    idx = s.sortedIndices;
    inverse = s.inverseOrder;
  }
  // The [2 * hiddenDims] output splits into its gate half and its up half.
  std::vector<mx::array> gu = mx::split((*gateUpProj)(x, idx, sorted), 2, -1);
  mx::array h = activationProduct_ ? (*activationProduct_)(gu[0], gu[1]) : mx::multiply(activation_(gu[0]), gu[1]);
  mx::array out = (*downProj)(h, idx, sorted);
  // Sorting is undone before the squeeze, so the result is [N, k, inputDims].
  if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
  return mx::squeeze(out, -2);
}

}  // namespace orvane
