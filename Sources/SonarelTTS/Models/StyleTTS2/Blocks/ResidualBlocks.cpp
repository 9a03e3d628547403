/*
 * Implements the two style-conditioned residual blocks and the channels-last helpers behind the
 * generator block's fast path. AdainResBlock1d adds a normalise, activate, convolve branch to an
 * optionally upsampled and projected shortcut. AdaINResBlock1 runs three passes of AdaIN, snake,
 * dilated convolution, AdaIN, snake and convolution, each with an identity skip.
 * forwardChannelsLast does the same work on float32 [B, T, C] data through the style kernels,
 * splitting rows across the shared worker pool.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"

#include <stdexcept>

#include <cmath>
#include <optional>
#include <vector>

#include "Platform/Array/conv.h"
#include "Platform/Array/nn/activations.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Concurrency/WorkerPool.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/Detail/StyleKernels.h"
#include "Platform/Array/nn/dropout.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"

namespace sonarel {

mx::array convChannelsFirst(const WeightNormedConv& conv, const mx::array& x, bool transposed) {
  const auto op = transposed ? WeightNormedConv::ConvOp::convTranspose1d : WeightNormedConv::ConvOp::conv1d;
  // The convolution works on channels-last data, so [B, C, T] is swapped to [B, T, C] and swapped
  // back afterwards.
  return mx::swapaxes(conv(mx::swapaxes(x, 1, 2), op), 1, 2);
}

AdainResBlock1d::AdainResBlock1d(int dimIn, int dimOut, int styleDim, bool upsample, float dropoutP)
    : dimIn_(dimIn), upsampleType_(upsample ? "upsample" : "none") {
  conv1_ = std::make_shared<WeightNormedConv>(dimIn, dimOut, 3, 1, 1, 1, 1, true, false);
  conv2_ = std::make_shared<WeightNormedConv>(dimOut, dimOut, 3, 1, 1, 1, 1, true, false);
  norm1_ = std::make_shared<AdaIN1d>(styleDim, dimIn);
  norm2_ = std::make_shared<AdaIN1d>(styleDim, dimOut);
  upsample_ = std::make_shared<UpSample1d>(upsampleType_);
  dropout_ = std::make_shared<mx::nn::Dropout>(dropoutP);
  // The 1x1 projection exists only when the widths differ; otherwise the shortcut passes its
  // channels through unchanged.
  if (dimIn != dimOut) conv1x1_ = std::make_shared<WeightNormedConv>(dimIn, dimOut, 1, 1, 0, 1, 1, false, false);
  // pool_ exists only when upsampling, and residual applies it as a transposed convolution.
  if (upsample) pool_ = std::make_shared<WeightNormedConv>(1, dimIn, 3, 2, 1, 1, dimIn, true, false);
  register_module("conv1", conv1_);
  register_module("conv2", conv2_);
  register_module("norm1", norm1_);
  register_module("norm2", norm2_);
  register_module("upsample", upsample_);
  register_module("dropout", dropout_);
  // The optional modules are registered only when they were built, so the parameter set depends on
  // dimIn, dimOut and upsample.
  if (conv1x1_) register_module("conv1x1", conv1x1_);
  if (pool_) register_module("pool", pool_);
}

mx::array AdainResBlock1d::shortcut(const mx::array& x) const {
  mx::array h = mx::swapaxes(x, 1, 2);
  // The upsampler is applied to the [B, T, C] layout this swap produces, and it is skipped when
  // the type is "none".
  if (upsample_->layerType() != "none") h = (*upsample_)(h);
  h = mx::swapaxes(h, 1, 2);
  if (conv1x1_) h = convChannelsFirst(*conv1x1_, h);
  return h;
}

mx::array AdainResBlock1d::residual(const mx::array& x, const mx::array& s) const {
  mx::array h = mx::nn::leaky_relu((*norm1_)(x, s), 0.2f);
  if (upsampleType_ != "none" && pool_) {
    // The transposed convolution is followed by one zero frame appended at the end of the time
    // axis (axis 1 here), so the branch length can match the upsampled shortcut it is added to.
    mx::array t = (*pool_)(mx::swapaxes(h, 1, 2), WeightNormedConv::ConvOp::convTranspose1d);
    t = mx::pad(t, std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 0}}, mx::array(0.0f));
    h = mx::swapaxes(t, 1, 2);
  }
  // Dropout and conv1 both run on the swapped [B, T, C] view.
  h = mx::swapaxes((*conv1_)((*dropout_)(mx::swapaxes(h, 1, 2))), 1, 2);
  h = mx::nn::leaky_relu((*norm2_)(h, s), 0.2f);
  return convChannelsFirst(*conv2_, h);
}

mx::array AdainResBlock1d::operator()(const mx::array& x, const mx::array& s) const {
  const mx::array r = residual(x, s);
  // The sum of the two branches is divided by sqrt(2).
  return mx::divide(mx::add(r, shortcut(x)), mx::array(1.4142135f));
}

AdaINResBlock1::AdaINResBlock1(int channels, int kernelSize, const std::vector<int>& dilation, int styleDim) {
  // Each dilation d gets padding (kernelSize*d - d)/2, which is the half-width of the dilated
  // kernel; for example, kernelSize 3 and d 5 give 5.
  if (dilation.size() < 3)
    throw std::invalid_argument("[AdaINResBlock1] Needs three dilations, got " + std::to_string(dilation.size()) + ".");
  for (int d : dilation)
    convs1_.push_back(std::make_shared<WeightNormedConv>(channels, channels, kernelSize, 1, (kernelSize * d - d) / 2,
                                                         d, 1, true, false));
  for (int i = 0; i < 3; ++i) {
    convs2_.push_back(std::make_shared<WeightNormedConv>(channels, channels, kernelSize, 1, (kernelSize - 1) / 2, 1,
                                                         1, true, false));
    adain1_.push_back(std::make_shared<AdaIN1d>(styleDim, channels));
    adain2_.push_back(std::make_shared<AdaIN1d>(styleDim, channels));
  }
  register_modules("convs1", convs1_);
  register_modules("convs2", convs2_);
  register_modules("adain1", adain1_);
  register_modules("adain2", adain2_);
  for (int i = 0; i < 3; ++i) {
    // The snake alphas start at one and are shaped [1, C, 1] so they broadcast over [B, C, T].
    alpha1_[i].defer({1, channels, 1}, mx::float32, [channels] { return mx::ones({1, channels, 1}, mx::float32); });
    register_parameter("alpha1_" + std::to_string(i), alpha1_[i]);
  }
  for (int i = 0; i < 3; ++i) {
    alpha2_[i].defer({1, channels, 1}, mx::float32, [channels] { return mx::ones({1, channels, 1}, mx::float32); });
    register_parameter("alpha2_" + std::to_string(i), alpha2_[i]);
  }
}

namespace {
// t + (1 / a) * sin(a * t)^2
mx::array snake(const mx::array& t, const mx::array& a) {
  return mx::add(t, mx::multiply(mx::reciprocal(a), mx::square(mx::sin(mx::multiply(a, t)))));
}
}  // namespace

namespace {

size_t rowGrain(size_t rows) {
  // Chunks are at least 64 rows, and otherwise give about four chunks per thread; for example, 8
  // threads and 10000 rows give 10000/32 + 1 = 313.
  const size_t threads = platform::WorkerPool::shared().threadCount();
  return std::max<size_t>(64, rows / (threads * 4) + 1);
}

// Instance norm over time with (1 + gamma, beta) from h = fc(s), then the
// snake with `alpha` ([1, C, 1]) when given. x: [B, T, C] float32, h: [B, 2C].
mx::array adaInSnake(const mx::array& x0, const mx::array& h0, const mx::array* alpha, float eps) {
  // Contiguous storage lets element (b, t, c) be read at b*T*C + t*C + c.
  const mx::array x = mx::contiguous(x0);
  const mx::array h = mx::contiguous(mx::astype(h0, mx::float32));
  const int B = x.shape(0), C = x.shape(2);
  const size_t T = size_t(x.shape(1));
  const auto& k = detail::styleKernels();
  auto& pool = platform::WorkerPool::shared();
  mx::array y = mx::array::empty(x.shape(), mx::float32);
  std::vector<float> a, ia;
  // The reciprocal of alpha is computed once per call, so the kernels only multiply.
  if (alpha) {
    const mx::array al = mx::contiguous(mx::astype(*alpha, mx::float32));
    a.assign(al.data<float>(), al.data<float>() + C);
    ia.resize(C);
    for (int c = 0; c < C; ++c) ia[c] = 1.0f / a[c];
  }
  const size_t grain = rowGrain(T), chunks = (T + grain - 1) / grain;
  // partial holds one C-wide row per chunk, indexed by t0/grain, so chunks write separate slots
  // and are then summed serially in double.
  std::vector<double> partial(chunks * size_t(C)), mean(C), var(C);
  std::vector<float> scale(C), shift(C);
  for (int b = 0; b < B; ++b) {
    const float* xb = x.data<float>() + size_t(b) * T * C;
    float* yb = y.data<float>() + size_t(b) * T * C;
    // sums runs twice: once without a centre to get the mean, then centred on that mean to get the
    // population variance, both divided by T.
    auto sums = [&](const double* centre, std::vector<double>& out) {
      std::fill(partial.begin(), partial.end(), 0.0);
      pool.parallelFor(T, grain, [&](size_t t0, size_t t1) {
        k.columnSums(xb, t0, t1, C, centre, partial.data() + (t0 / grain) * C);
      });
      std::fill(out.begin(), out.end(), 0.0);
      for (size_t i = 0; i < chunks; ++i)
        for (int c = 0; c < C; ++c) out[c] += partial[i * C + c];
      for (int c = 0; c < C; ++c) out[c] /= double(T);
    };
    sums(nullptr, mean);
    sums(mean.data(), var);
    const float* hb = h.data<float>() + size_t(b) * 2 * C;
    for (int c = 0; c < C; ++c) {
      // The first C entries of h are gamma and the next C are beta. So y = (x - mean)/sd * (1 +
      // gamma) + beta becomes one multiply-add; for example, gamma 0, var 4, mean 2 and beta 1
      // give scale 0.5 and shift 0 (ignoring eps).
      scale[c] = float((1.0 + hb[c]) / std::sqrt(var[c] + eps));
      shift[c] = float(hb[C + c] - mean[c] * scale[c]);
    }
    pool.parallelFor(T, grain, [&](size_t t0, size_t t1) {
      k.normSnake(xb, yb, t0, t1, C, scale.data(), shift.data(), alpha ? a.data() : nullptr,
                  alpha ? ia.data() : nullptr);
    });
  }
  return y;
}

// x + t + bias (bias [C]); x, t: [B, T, C].
mx::array addWithBias(const mx::array& x0, const mx::array& t0, const mx::array& bias0) {
  const mx::array x = mx::contiguous(x0), t = mx::contiguous(t0);
  const mx::array bias = mx::contiguous(mx::astype(bias0, mx::float32));
  const int C = x.shape(-1);
  const size_t rows = x.size() / size_t(C);
  mx::array y = mx::array::empty(x.shape(), mx::float32);
  const auto& k = detail::styleKernels();
  const float *xp = x.data<float>(), *tp = t.data<float>(), *bp = bias.data<float>();
  float* yp = y.data<float>();
  platform::WorkerPool::shared().parallelFor(rows, rowGrain(rows), [&](size_t r0, size_t r1) {
    k.addBias(xp, tp, bp, yp, r0, r1, C);
  });
  return y;
}

}  // namespace

void accumulateChannelsLast(mx::array& y, const mx::array& x0, const mx::array* bias0, float scale) {
  if (y.dtype() != mx::float32 || !y.flags().row_contiguous || y.shape() != x0.shape())
    throw std::invalid_argument("[accumulateChannelsLast] Expected a row-contiguous float32 accumulator of the input's shape.");
  // y is written through its own buffer, which is why it must already be row-contiguous float32. x
  // and bias are converted to that form here.
  const mx::array x = mx::contiguous(mx::astype(x0, mx::float32));
  std::optional<mx::array> bias;
  if (bias0) bias = mx::contiguous(mx::astype(*bias0, mx::float32));
  const int C = y.shape(-1);
  const size_t rows = y.size() / size_t(C);
  const auto& k = detail::styleKernels();
  float* yp = y.data<float>();
  const float* xp = x.data<float>();
  const float* bp = bias ? bias->data<float>() : nullptr;
  platform::WorkerPool::shared().parallelFor(rows, rowGrain(rows), [&](size_t r0, size_t r1) {
    k.accumulate(yp, xp, bp, scale, r0, r1, C);
  });
}

mx::array AdaINResBlock1::forwardChannelsLast(const mx::array& x0, const mx::array& s) const {
  // x0: [B, T, C]
  if (x0.dtype() != mx::float32) return mx::swapaxes((*this)(mx::swapaxes(x0, 1, 2), s), 1, 2);
  mx::array x = x0;
  const int C = x0.shape(2);
  for (int i = 0; i < 3; ++i) {
    // fc(s) yields the [B, 2C] gamma and beta that adaInSnake consumes.
    mx::array t = adaInSnake(x, adain1_[i]->fc()(s), &alpha1_[i].value(), 1e-5f);
    const WeightNormedConv& c1 = *convs1_[i];
    // No bias here: the instance norm that follows removes any per-channel constant.
    t = mx::conv1d(t, c1.kernel(C), c1.stride(), c1.padding(), c1.dilation(), c1.groups());
    t = adaInSnake(t, adain2_[i]->fc()(s), &alpha2_[i].value(), 1e-5f);
    const WeightNormedConv& c2 = *convs2_[i];
    // conv2's bias is left out here and added in the fused add below.
    t = mx::conv1d(t, c2.kernel(C), c2.stride(), c2.padding(), c2.dilation(), c2.groups());
    // The first pass keeps the caller's input; later passes own x and add in place.
    if (i == 0) x = addWithBias(x, t, c2.bias().value());
    else accumulateChannelsLast(x, t, &c2.bias().value());
  }
  return x;
}

mx::array AdaINResBlock1::operator()(const mx::array& x0, const mx::array& s) const {
  mx::array x = x0;
  for (int i = 0; i < 3; ++i) {
    // In the channels-first path each pass normalises, activates and convolves twice, then adds
    // the result to the running x.
    mx::array t = snake((*adain1_[i])(x, s), alpha1_[i].value());
    t = convChannelsFirst(*convs1_[i], t);
    t = snake((*adain2_[i])(t, s), alpha2_[i].value());
    t = convChannelsFirst(*convs2_[i], t);
    x = mx::add(t, x);
  }
  return x;
}

}  // namespace sonarel
