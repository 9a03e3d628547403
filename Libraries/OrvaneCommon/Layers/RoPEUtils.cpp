/*
 * Builds rotary position embedding layers from a scaling config map and applies them. Apart from
 * StandardRoPE, each variant precomputes per-pair frequencies in float32 in its constructor,
 * rejects any that are not finite and positive, and passes them to mx::fast::rope with base
 * nullopt and scale 1, so all scaling lives in the frequencies or in a pre-multiplication of the
 * input. initializeRope chooses the variant from the "type" key, falling back to "rope_type", and
 * validateRoPEConfiguration checks a config's kind and keys without building anything.
 * applyRotaryPosition turns an optional offset or a KV cache into the call's position offset.
 */
#include "Libraries/OrvaneCommon/Layers/RoPEUtils.h"

#include <cmath>
#include <limits>
#include <string>

#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/ops.h"

namespace orvane {

namespace {

constexpr float kTwoPi = 6.283185f;
constexpr float kPi = 3.14159265f;

// Every configuration error in this file goes through here, so callers see a single
// ModelFactoryError kind.
[[noreturn]] void fail(const std::string& message) { throw ModelFactoryError::invalidConfiguration(message); }

// Rotation works on feature pairs, so zero, negative and odd counts are rejected.
void requireEven(const char* layer, int dims) {
  if (dims <= 0 || dims % 2 != 0)
    fail(std::string(layer) + " requires a positive even dimension count, got " + std::to_string(dims));
}

// Returns nullptr for an absent config or key; otherwise the pointer refers into the config and is
// valid only while the config lives.
const StringOrNumber* lookup(const std::optional<RoPEScalingConfig>& config, const std::string& key) {
  if (!config) return nullptr;
  auto it = config->find(key);
  return it == config->end() ? nullptr : &it->second;
}

// An absent key and an empty asFloat result both give nullopt, so the callers' value_or defaults
// cover both cases.
std::optional<float> floatValue(const std::optional<RoPEScalingConfig>& config, const std::string& key) {
  const StringOrNumber* v = lookup(config, key);
  return v ? v->asFloat() : std::nullopt;
}

std::optional<int64_t> intValue(const std::optional<RoPEScalingConfig>& config, const std::string& key) {
  const StringOrNumber* v = lookup(config, key);
  return v ? v->asInt() : std::nullopt;
}

std::optional<std::vector<float>> floatsValue(const std::optional<RoPEScalingConfig>& config,
                                              const std::string& key) {
  const StringOrNumber* v = lookup(config, key);
  return v ? v->asFloats() : std::nullopt;
}

// The value under "type", else under "rope_type".
const StringOrNumber* kindValue(const std::optional<RoPEScalingConfig>& config) {
  if (const StringOrNumber* t = lookup(config, "type")) return t;
  return lookup(config, "rope_type");
}

// When "type" holds a non-string, kindValue still returns it, and this gives nullopt without
// consulting "rope_type".
std::optional<std::string> ropeType(const std::optional<RoPEScalingConfig>& config) {
  const StringOrNumber* v = kindValue(config);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v->value)) return *s;
  return std::nullopt;
}

// e_i = base^(2i / d) in float32, i < count.
std::vector<float> baseFrequencies(float base, int d, int count) {
  std::vector<float> f(static_cast<size_t>(count));
  // Example: base 10000, d 4 and count 2 give [10000^0, 10000^0.5] = [1, 100]; d stays the full
  // head size even when count covers fewer pairs, as in ProportionalRoPE.
  for (int i = 0; i < count; ++i) f[i] = std::pow(base, static_cast<float>(2 * i) / static_cast<float>(d));
  return f;
}

// A zero, negative or non-finite frequency (a factor of 0, equal low and high
// frequency factors, a negative alpha) would turn every rotation into NaN.
void checkFrequencies(const char* layer, const std::vector<float>& f) {
  // The negated comparison also catches NaN, which fails every comparison.
  for (size_t i = 0; i < f.size(); ++i)
    if (!std::isfinite(f[i]) || !(f[i] > 0.0f))
      fail(std::string(layer) + " frequency " + std::to_string(i) + " is " + std::to_string(f[i]) +
           "; the scaling values give no usable rotation");
}

mx::array toArray(const std::vector<float>& values) {
  return mx::array(values, {static_cast<mx::ShapeElem>(values.size())}, mx::float32);
}

// A copy of x with its first `dims` features multiplied by s.
mx::array scaleLeading(const mx::array& x, int dims, float s) {
  // factor takes x's dtype, so the product keeps x's type, and when dims covers the whole last
  // axis no split is needed. Example: D 128 and dims 64 scale features 0..63 and concatenate
  // 64..127 unchanged.
  const int D = x.shape(-1);
  mx::array factor(s, x.dtype());
  if (dims >= D) return mx::multiply(x, factor);
  mx::Shape start(x.ndim(), 0), stop = x.shape();
  stop.back() = dims;
  mx::array head = mx::multiply(mx::slice(x, start, stop), factor);
  start.back() = dims;
  stop.back() = D;
  return mx::concatenate({head, mx::slice(x, start, stop)}, -1);
}

// Bools count as numeric, and so does a one-element integer or float list such as [4].
bool isNumericScalar(const StringOrNumber& v) {
  if (std::holds_alternative<int64_t>(v.value) || std::holds_alternative<float>(v.value) ||
      std::holds_alternative<bool>(v.value))
    return true;
  if (auto* l = std::get_if<StringOrNumber::Ints>(&v.value)) return l->size() == 1;
  if (auto* l = std::get_if<StringOrNumber::Floats>(&v.value)) return l->size() == 1;
  return false;
}

// Slices of the last axis.
mx::array lastAxis(const mx::array& x, int begin, int end) {
  // Takes the half-open range [begin, end) of the last axis and every other axis whole.
  mx::Shape start(x.ndim(), 0), stop = x.shape();
  start.back() = begin;
  stop.back() = end;
  return mx::slice(x, start, stop);
}

}  // namespace

const std::set<std::string>& yarnTypes() {
  static const std::set<std::string> kinds{"yarn", "deepseek_yarn", "telechat3-yarn"};
  return kinds;
}

// This is the default accepted set for validateRoPEConfiguration; initializeRope matches kinds by
// name and treats "mrope" like "default".
const std::set<std::string>& supportedRoPETypes() {
  static const std::set<std::string> kinds{"default", "linear",        "proportional",  "llama3", "longrope",
                                           "mrope",   "yarn",          "deepseek_yarn", "telechat3-yarn"};
  return kinds;
}

// ---- StandardRoPE

StandardRoPE::StandardRoPE(int dims, bool traditional, float base, float scale)
    : dims_(dims), traditional_(traditional), base_(base), scale_(scale) {
  // Zero, negative and non-finite values are refused here, including the infinite scale that a
  // linear factor of 0 produces in initializeRope.
  requireEven("RoPE", dims);
  if (!std::isfinite(scale) || !(scale > 0.0f) || !std::isfinite(base) || !(base > 0.0f))
    fail("RoPE needs a positive finite base and scale, got base " + std::to_string(base) + " and scale " +
         std::to_string(scale));
}

mx::array StandardRoPE::operator()(const mx::array& x, int offset) {
  // The int overload uses one offset for the whole call; the array overload forwards the offset
  // array as given.
  return mx::fast::rope(x, dims_, traditional_, base_, scale_, offset);
}

mx::array StandardRoPE::operator()(const mx::array& x, const mx::array& offset) {
  return mx::fast::rope(x, dims_, traditional_, base_, scale_, offset);
}

// ---- Llama3RoPE

Llama3RoPE::Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                       const std::optional<RoPEScalingConfig>& scalingConfig)
    : dims_(dims), maxPositionEmbeddings_(maxPositionEmbeddings), traditional_(traditional) {
  // Missing keys fall back to factor 1, low 1, high 4 and original length 8192, which give
  // wavelength bounds of 8192 and 2048.
  if (!scalingConfig) fail("Llama3RoPE requires scaling_config");
  requireEven("Llama3RoPE", dims);
  const float factor = floatValue(scalingConfig, "factor").value_or(1.0f);
  const float low = floatValue(scalingConfig, "low_freq_factor").value_or(1.0f);
  const float high = floatValue(scalingConfig, "high_freq_factor").value_or(4.0f);
  const float old = floatValue(scalingConfig, "original_max_position_embeddings").value_or(8192.0f);
  const float lowWavelen = old / low;
  const float highWavelen = old / high;

  std::vector<float> f = baseFrequencies(base, dims, dims / 2);
  for (float& fi : f) {
    // w is compared against the bounds: pairs above lowWavelen are multiplied by factor, pairs
    // strictly between the bounds are blended, and the rest keep fi. Example: original 8192, low
    // 1, high 4, factor 8 and w 4096 give s = (2 - 1) / 3 = 1/3 and fi / ((2/3) / 8 + 1/3) =
    // 2.4·fi; w of exactly 2048 takes the else branch.
    const float w = kTwoPi * fi;
    const float scaled = w > lowWavelen ? fi * factor : fi;
    if (w > highWavelen && w < lowWavelen) {
      const float s = (old / w - low) / (high - low);
      fi = scaled / ((1.0f - s) / factor + s);
    } else {
      fi = scaled;
    }
  }
  checkFrequencies("Llama3RoPE", f);
  freqs_ = toArray(f);
}

mx::array Llama3RoPE::operator()(const mx::array& x, int offset) {
  return mx::fast::rope(x, dims_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

mx::array Llama3RoPE::operator()(const mx::array& x, const mx::array& offset) {
  return mx::fast::rope(x, dims_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

// ---- ProportionalRoPE

ProportionalRoPE::ProportionalRoPE(int dims, bool traditional, float base,
                                   const std::optional<RoPEScalingConfig>& scalingConfig)
    : dims_(dims), traditional_(traditional) {
  // Only positivity is needed, since the rotated count is rounded down to an even number below.
  if (dims <= 0) fail("ProportionalRoPE requires a positive dimension count, got " + std::to_string(dims));
  const float factor = floatValue(scalingConfig, "factor").value_or(1.0f);
  const float p = floatValue(scalingConfig, "partial_rotary_factor").value_or(1.0f);
  // Example: dims 128 and p 0.25 give half 16 and rotatedDims_ 32, while dims 7 and p 1 give half
  // trunc(3.5) = 3. A NaN p makes half NaN, which the check below rejects.
  const float half = std::trunc(p * static_cast<float>(dims) * 0.5f);
  // A factor above 1 or below 0 would rotate more than the head holds.
  if (!(half >= 0.0f) || half > static_cast<float>(dims / 2))
    fail("ProportionalRoPE partial_rotary_factor must lie in [0, 1], got " + std::to_string(p));
  rotatedDims_ = 2 * static_cast<int>(half);
  if (rotatedDims_ > 0) {
    // The full dims is the exponent denominator, so the rotated pairs keep the spacing of a full
    // head. With rotatedDims_ 0, freqs_ stays unset and apply returns x.
    std::vector<float> f = baseFrequencies(base, dims, rotatedDims_ / 2);
    for (float& fi : f) fi *= factor;
    checkFrequencies("ProportionalRoPE", f);
    freqs_ = toArray(f);
  }
}

template <class Offset>
mx::array ProportionalRoPE::apply(const mx::array& x, const Offset& offset) {
  // Each half of the first dims_ features rotates only its leading r entries. Example: dims_ 128
  // and rotatedDims_ 32 give r 16 and halfDims 64, so features 0..15 and 64..79 rotate together as
  // one 32-wide block, 16..63 and 80..127 pass through, and the pieces go back to their original
  // places.
  if (!freqs_ || rotatedDims_ == 0) return x;
  const int D = x.shape(-1);
  // A too-short input is a call error rather than a config error, so std::invalid_argument is
  // thrown instead of going through fail.
  if (D < dims_)
    throw std::invalid_argument("[ProportionalRoPE] The last axis has " + std::to_string(D) +
                                " features, fewer than the layer's " + std::to_string(dims_) + ".");
  const int halfDims = dims_ / 2;
  const int r = rotatedDims_ / 2;
  mx::array lr = lastAxis(x, 0, r);
  mx::array lp = lastAxis(x, r, halfDims);
  mx::array rr = lastAxis(x, halfDims, halfDims + r);
  mx::array rp = lastAxis(x, halfDims + r, dims_);
  mx::array rotated = mx::fast::rope(mx::concatenate({lr, rr}, -1), rotatedDims_, traditional_, std::nullopt, 1.0f,
                                     offset, freqs_);
  std::vector<mx::array> parts{lastAxis(rotated, 0, r), lp, lastAxis(rotated, r, rotatedDims_), rp};
  if (dims_ < D) parts.push_back(lastAxis(x, dims_, D));
  return mx::concatenate(std::move(parts), -1);
}

mx::array ProportionalRoPE::operator()(const mx::array& x, int offset) { return apply(x, offset); }
mx::array ProportionalRoPE::operator()(const mx::array& x, const mx::array& offset) { return apply(x, offset); }

// ---- YarnRoPE

YarnRoPE::YarnRoPE(int dimensions, bool traditional, int /*maxPositionEmbeddings*/, float base, float scalingFactor,
                   int originalMaxPositionEmbeddings, float betaFast, float betaSlow, float mscale, float mscaleAllDim)
    : dimensions_(dimensions), traditional_(traditional) {
  requireEven("YarnRoPE", dimensions);
  const int d = dimensions;
  const float s = scalingFactor;
  // mscale_ is 1 for a factor at or below 1. Example: factor 4, mscale 1 and mscale_all_dim 0 (the
  // factory default) give 0.1·ln 4 + 1 ≈ 1.139.
  mscale_ = s <= 1.0f ? 1.0f
                      : (0.1f * mscale * std::log(s) + 1.0f) / (0.1f * mscaleAllDim * std::log(s) + 1.0f);

  const float L = static_cast<float>(originalMaxPositionEmbeddings);
  const float lnBase = std::log(base);
  // Example: d 128, L 4096, betaFast 32, betaSlow 1 and base 10000 give lowF = floor(20.94) = 20
  // and highF = ceil(45.01) = 46.
  const float lowF = std::floor(d * std::log(L / (betaFast * 2.0f * kPi)) / (2.0f * lnBase));
  const float highF = std::ceil(d * std::log(L / (betaSlow * 2.0f * kPi)) / (2.0f * lnBase));
  constexpr float kIntLimit = 2147483520.0f;  // the largest float below 2^31
  // The magnitude check keeps the int casts below defined; NaN and infinity come from inputs such
  // as a zero or negative beta or length, or a base of 1.
  if (!std::isfinite(lowF) || !std::isfinite(highF) || std::fabs(lowF) > kIntLimit || std::fabs(highF) > kIntLimit)
    fail("YarnRoPE correction range is not finite (original_max_position_embeddings " +
         std::to_string(originalMaxPositionEmbeddings) + ", beta_fast " + std::to_string(betaFast) +
         ", beta_slow " + std::to_string(betaSlow) + ", base " + std::to_string(base) + ")");
  const int low = std::max(static_cast<int>(lowF), 0);
  const int high = std::min(static_cast<int>(highF), d - 1);
  // Equal bounds would divide the ramp by zero, so the upper end is nudged by 0.001.
  const float highRamp = high == low ? static_cast<float>(high) + 0.001f : static_cast<float>(high);

  std::vector<float> extra = baseFrequencies(base, d, d / 2);
  std::vector<float> f(extra.size());
  for (int j = 0; j < d / 2; ++j) {
    float ramp = (static_cast<float>(j) - static_cast<float>(low)) / (highRamp - static_cast<float>(low));
    ramp = std::min(std::max(ramp, 0.0f), 1.0f);
    const float mask = 1.0f - ramp;
    const float inter = s * extra[j];
    // ramp is 0 up to low and 1 from high on, so mask 1 leaves extra[j] unchanged and mask 0
    // yields s·extra[j]. Example: low 20, high 46 and j 33 give mask 0.5 and f = 2s/(s +
    // 1)·extra[j], about 1.94·extra[j] for s 32.
    f[j] = (inter * extra[j]) / (inter * mask + extra[j] * (1.0f - mask));
  }
  checkFrequencies("YarnRoPE", f);
  freqs_ = toArray(f);
}

mx::array YarnRoPE::operator()(const mx::array& x, int offset) {
  // The leading dimensions_ features are multiplied by mscale_ before rotation, a step skipped
  // only when mscale_ is exactly 1; later features are untouched.
  mx::array in = mscale_ != 1.0f ? scaleLeading(x, dimensions_, mscale_) : x;
  return mx::fast::rope(in, dimensions_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

mx::array YarnRoPE::operator()(const mx::array& x, const mx::array& offset) {
  mx::array in = mscale_ != 1.0f ? scaleLeading(x, dimensions_, mscale_) : x;
  return mx::fast::rope(in, dimensions_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

// ---- DynamicNTKAlphaRoPE

DynamicNTKAlphaRoPE::DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha, bool traditional)
    : dimensions_(dimensions), traditional_(traditional) {
  requireEven("DynamicNTKAlphaRoPE", dimensions);
  // With two dimensions, the exponent d / (d - 2) would divide by zero.
  if (dimensions == 2) fail("DynamicNTKAlphaRoPE requires more than 2 dimensions");
  const float d = static_cast<float>(dimensions);
  // Example: d 128, alpha 2 and base 10000 give 10000·2^(128/126) ≈ 20222. A negative alpha makes
  // pow NaN, which checkFrequencies catches.
  const float scaledBase = base * std::pow(scalingAlpha, d / (d - 2.0f));
  std::vector<float> f = baseFrequencies(scaledBase, dimensions, dimensions / 2);
  checkFrequencies("DynamicNTKAlphaRoPE", f);
  freqs_ = toArray(f);
}

mx::array DynamicNTKAlphaRoPE::operator()(const mx::array& x, int offset) {
  return mx::fast::rope(x, dimensions_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

mx::array DynamicNTKAlphaRoPE::operator()(const mx::array& x, const mx::array& offset) {
  return mx::fast::rope(x, dimensions_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

// ---- SuScaledRoPE

SuScaledRoPE::SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
                           const std::vector<float>& shortFactor, const std::vector<float>& longFactor,
                           std::optional<float> /*shortMScale*/, std::optional<float> longMScale)
    : dimensions_(dimensions), originalMaxPositionEmbeddings_(originalMaxPositionEmbeddings) {
  requireEven("SuScaledRoPE", dimensions);
  const size_t half = static_cast<size_t>(dimensions / 2);
  // Only the long factors enter the frequencies, but a short list of the
  // wrong length marks a checkpoint written for another head size.
  if (shortFactor.size() != half)
    fail("SuScaledRoPE short_factor must hold " + std::to_string(half) + " values (dims / 2), got " +
         std::to_string(shortFactor.size()));
  if (longFactor.size() != half)
    fail("SuScaledRoPE long_factor must hold " + std::to_string(half) + " values (dims / 2), got " +
         std::to_string(longFactor.size()));
  std::vector<float> f = baseFrequencies(base, dimensions, dimensions / 2);
  for (size_t i = 0; i < half; ++i) f[i] *= longFactor[i];
  checkFrequencies("SuScaledRoPE", f);
  freqs_ = toArray(f);
  // An explicit long mscale wins. Otherwise a context ratio r below 1 gives 1, and r of 1 or more
  // gives sqrt(1 + ln r / ln original). Example: 131072 over 4096 is r 32, giving sqrt(1 + 3.466 /
  // 8.318) ≈ 1.190.
  if (longMScale) {
    scale_ = *longMScale;
  } else {
    const float r = static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings);
    scale_ = r < 1.0f ? 1.0f
                      : std::sqrt(1.0f + std::log(r) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
  }
}

mx::array SuScaledRoPE::operator()(const mx::array& x, int offset) {
  // This layer always rotates in the non-traditional layout and always scales the leading
  // features, even when scale_ is 1.
  return mx::fast::rope(scaleLeading(x, dimensions_, scale_), dimensions_, false, std::nullopt, 1.0f, offset,
                        freqs_);
}

mx::array SuScaledRoPE::operator()(const mx::array& x, const mx::array& offset) {
  return mx::fast::rope(scaleLeading(x, dimensions_, scale_), dimensions_, false, std::nullopt, 1.0f, offset,
                        freqs_);
}

// ---- factory

std::shared_ptr<RoPELayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RoPEScalingConfig>& scalingConfig,
                                          std::optional<int> maxPositionEmbeddings) {
  // The kind stays "default" for an absent or empty config and for a "type" that is not a string,
  // so such configs get a plain StandardRoPE without any error.
  std::string kind = "default";
  if (scalingConfig && !scalingConfig->empty())
    if (auto t = ropeType(scalingConfig)) kind = *t;

  if (kind == "default" || kind == "mrope") return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f);
  if (kind == "linear") {
    // The scale is the reciprocal of factor: factor 2 gives scale 0.5.
    const float factor = floatValue(scalingConfig, "factor").value_or(1.0f);
    return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f / factor);
  }
  if (kind == "proportional") return std::make_shared<ProportionalRoPE>(dims, traditional, base, scalingConfig);
  if (kind == "llama3")
    return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional, base,
                                        scalingConfig);
  if (yarnTypes().count(kind)) {
    // Missing keys fall back to factor 32, original length 4096, beta_fast 32, beta_slow 1, mscale
    // 1 and mscale_all_dim 0.
    return std::make_shared<YarnRoPE>(
        dims, traditional, maxPositionEmbeddings.value_or(2048), base,
        floatValue(scalingConfig, "factor").value_or(32.0f),
        static_cast<int>(intValue(scalingConfig, "original_max_position_embeddings").value_or(4096)),
        floatValue(scalingConfig, "beta_fast").value_or(32.0f), floatValue(scalingConfig, "beta_slow").value_or(1.0f),
        floatValue(scalingConfig, "mscale").value_or(1.0f), floatValue(scalingConfig, "mscale_all_dim").value_or(0.0f));
  }
  if (kind == "longrope") {
    if (!scalingConfig) fail("longrope requires scaling_config");
    auto original = intValue(scalingConfig, "original_max_position_embeddings");
    if (!original) fail("longrope requires original_max_position_embeddings");
    // The range check comes before the narrowing cast to int below.
    if (*original <= 0 || *original > std::numeric_limits<int>::max())
      fail("longrope original_max_position_embeddings must be a positive integer, got " + std::to_string(*original));
    auto shortFactor = floatsValue(scalingConfig, "short_factor");
    if (!shortFactor) fail("longrope requires short_factor");
    auto longFactor = floatsValue(scalingConfig, "long_factor");
    if (!longFactor) fail("longrope requires long_factor");
    return std::make_shared<SuScaledRoPE>(dims, base, maxPositionEmbeddings.value_or(131072),
                                          static_cast<int>(*original), *shortFactor, *longFactor);
  }
  // fail never returns, so no value follows it.
  fail("Unsupported RoPE type: " + kind);
}

// ---- validation

void validateMROPESection(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context) {
  const StringOrNumber* section = lookup(scalingConfig, "mrope_section");
  auto ints = section ? section->asInts() : std::nullopt;
  if (!ints) fail(context + ": mrope_section must be an array of integers");
  // The value must be stored as an integer list, not merely convertible by asInts, and hold
  // exactly three entries, all above zero; [16, 24, 24] passes.
  bool ok = std::holds_alternative<StringOrNumber::Ints>(section->value) && ints->size() == 3;
  for (int64_t v : *ints) ok = ok && v > 0;
  if (!ok) fail(context + ": mrope_section must contain three positive integers");
}

void validateRoPEConfiguration(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes) {
  if (!scalingConfig) return;
  // A kind key, if present, must be a string in supportedTypes, or in supportedRoPETypes when none
  // is given.
  if (const StringOrNumber* kindV = kindValue(scalingConfig)) {
    auto* kind = std::get_if<std::string>(&kindV->value);
    if (!kind) fail(context + ": type must be a string");
    const std::set<std::string>& accepted = supportedTypes ? *supportedTypes : supportedRoPETypes();
    if (!accepted.count(*kind)) fail(context + ": unsupported type '" + *kind + "'");
  }
  // factor is checked for every kind, not only the kinds that read it.
  if (const StringOrNumber* factor = lookup(scalingConfig, "factor"))
    if (!factor->asFloat()) fail(context + ": factor must be numeric");

  auto kind = ropeType(scalingConfig);
  // Without a kind key, no per-kind checks run.
  if (!kind) return;
  if (*kind == "llama3") {
    // llama3 keys are checked only when present, since the constructor has a default for each;
    // longrope keys are required because initializeRope fails without them.
    for (const char* key : {"low_freq_factor", "high_freq_factor", "original_max_position_embeddings"})
      if (const StringOrNumber* v = lookup(scalingConfig, key))
        if (!isNumericScalar(*v)) fail(context + ": " + key + " must be numeric");
  } else if (*kind == "longrope") {
    if (!intValue(scalingConfig, "original_max_position_embeddings"))
      fail(context + ": longrope requires original_max_position_embeddings");
    if (!floatsValue(scalingConfig, "short_factor")) fail(context + ": longrope requires numeric short_factor");
    if (!floatsValue(scalingConfig, "long_factor")) fail(context + ": longrope requires numeric long_factor");
  } else if (*kind == "mrope") {
    validateMROPESection(scalingConfig, context);
  }
}

// ---- application

mx::array applyRotaryPosition(RoPELayer& rope, const mx::array& x, const std::optional<RoPEOffset>& offset) {
  // A missing offset means position 0; a scalar offset goes to the int overload and a batched one
  // to the array overload.
  if (!offset) return rope(x, 0);
  if (offset->isScalar()) return rope(x, offset->scalarValue());
  return rope(x, offset->batchValue());
}

mx::array applyRotaryPosition(RoPELayer& rope, const mx::array& x, const KVCache* cache) {
  // A null cache counts as no offset; otherwise the cache's ropeOffset decides.
  if (!cache) return applyRotaryPosition(rope, x, std::optional<RoPEOffset>());
  return applyRotaryPosition(rope, x, std::optional<RoPEOffset>(cache->ropeOffset()));
}

}  // namespace orvane
