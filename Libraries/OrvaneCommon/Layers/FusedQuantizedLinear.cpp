/*
 * Builds one quantized linear layer out of several that share an input, and manages putting it in
 * place. fuseQuantizedLinearProjections checks that every layer matches the first, stacks their
 * weights, scales, offsets and output biases along the output axis, and cuts one row view per
 * source from the result. The cache's prepare runs this once and hands the views to the caller's
 * installer. If installing fails, it reinstalls the original layers and throws an error carrying
 * both exceptions. Its state stops an ineligible or failed group from being tried again until
 * invalidate.
 */
#include "Libraries/OrvaneCommon/Layers/FusedQuantizedLinear.h"

#include <cctype>
#include <cstdlib>
#include <typeinfo>

#include "Platform/Array/ops.h"

namespace orvane {

namespace {

// Turns a stored exception into message text: an empty pointer gives nothing, a std::exception its
// what(), anything else a fixed phrase.
std::string describe(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Rows [begin, end) of a 2-D array with all its columns, used to cut each source's slice from the
// fused arrays.
mx::array rows(const mx::array& a, int begin, int end) {
  return mx::slice(a, {begin, 0}, {end, a.shape(1)});
}

}  // namespace

FusedQuantizedLinearPreparationError::FusedQuantizedLinearPreparationError(std::exception_ptr installationError,
                                                                           std::exception_ptr rollbackError)
    : installationError_(std::move(installationError)), rollbackError_(std::move(rollbackError)) {
  message_ = "unable to install fused projection views (" + describe(installationError_) + "); ";
  message_ += rollbackError_ ? "restoring the original projections also failed (" + describe(rollbackError_) + ")"
                             : std::string("the original projections were restored");
}

std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(const LinearList& linears,
                                                                             bool keepOutputBiases) {
  if (linears.size() < 2) return std::nullopt;
  std::vector<const mx::nn::QuantizedLinear*> q;
  for (const auto& l : linears) {
    // Comparing typeid rejects null entries, plain Linear layers and subclasses of QuantizedLinear
    // alike, so only exact QuantizedLinear objects fuse.
    if (!l || typeid(*l) != typeid(mx::nn::QuantizedLinear)) return std::nullopt;
    q.push_back(static_cast<const mx::nn::QuantizedLinear*>(l.get()));
  }
  // The first layer is the reference every other layer is compared against in the loop below.
  const mx::nn::QuantizedLinear& F = *q[0];
  const mx::array& fw = F.weight();
  const mx::array& fs = F.scales();
  const std::optional<mx::array> fb = F.biases();
  const int fOut = F.shape().first;
  const std::optional<mx::array> fbias = F.bias();
  if (fbias && !keepOutputBiases) return std::nullopt;
  if (fw.ndim() != 2 || fw.shape(0) != fOut || fs.ndim() != 2 || fs.shape(0) != fOut) return std::nullopt;
  if (fb && fb->shape() != fs.shape()) return std::nullopt;
  for (const mx::nn::QuantizedLinear* L : q) {
    // A global scale belongs to one layer's codes; the fused layer has none.
    if (L->global_scale()) return std::nullopt;
    // Output biases on every layer (each of its own width) or on none.
    const std::optional<mx::array> bias = L->bias();
    if (bias.has_value() != fbias.has_value()) return std::nullopt;
    // Each bias is 1-D with its own layer's output count, so biases of different widths still
    // concatenate on axis 0.
    if (bias && (bias->ndim() != 1 || bias->shape(0) != L->shape().first || bias->dtype() != fbias->dtype()))
      return std::nullopt;
    if (L->bits() != F.bits() || L->group_size() != F.group_size() || L->mode() != F.mode()) return std::nullopt;
    if (L->shape().second != F.shape().second) return std::nullopt;
    const int out = L->shape().first;
    const mx::array& w = L->weight();
    const mx::array& s = L->scales();
    if (w.ndim() != 2 || w.shape(0) != out || w.shape(1) != fw.shape(1) || w.dtype() != fw.dtype())
      return std::nullopt;
    if (s.ndim() != 2 || s.shape(0) != out || s.shape(1) != fs.shape(1) || s.dtype() != fs.dtype())
      return std::nullopt;
    const std::optional<mx::array> b = L->biases();
    if (b.has_value() != fb.has_value()) return std::nullopt;
    if (b && (b->shape() != s.shape() || b->dtype() != fb->dtype())) return std::nullopt;
  }
  std::vector<mx::array> ws, ss, bs, os;
  for (const mx::nn::QuantizedLinear* L : q) {
    ws.push_back(L->weight());
    ss.push_back(L->scales());
    if (fb) bs.push_back(*L->biases());
    if (fbias) os.push_back(*L->bias());
  }
  // Stacking on axis 0 puts outputs side by side: sources of 2048, 512 and 512 outputs give a
  // fused layer of 3072 rows.
  mx::array W = mx::concatenate(std::move(ws), 0);
  mx::array S = mx::concatenate(std::move(ss), 0);
  std::optional<mx::array> B, O;
  if (fb) B = mx::concatenate(std::move(bs), 0);
  if (fbias) O = mx::concatenate(std::move(os), 0);

  FusedQuantizedLinearProjection result;
  result.fused = std::make_shared<mx::nn::QuantizedLinear>(W, S, B, O, F.group_size(), F.bits(), F.mode());
  result.fused->freeze(true);
  // o is the running row offset, so each view covers rows [o, o + n); in the example the second
  // source gets rows 2048 to 2559 and the third 2560 to 3071.
  int o = 0;
  for (const mx::nn::QuantizedLinear* L : q) {
    const int n = L->shape().first;
    std::optional<mx::array> bv, ov;
    if (B) bv = rows(*B, o, o + n);
    // Output biases are 1-D, so they are sliced on their only axis rather than with rows().
    if (O) ov = mx::slice(*O, {o}, {o + n});
    auto view = std::make_shared<mx::nn::QuantizedLinear>(rows(W, o, o + n), rows(S, o, o + n), bv, ov,
                                                          F.group_size(), F.bits(), F.mode());
    view->freeze(true);
    result.sourceViews.push_back(std::move(view));
    o += n;
  }
  return result;
}

bool FusedQuantizedLinearProjectionCache::prepare(bool enabled, const LinearList& linears,
                                                  const Installer& installSourceModules, bool keepOutputBiases) {
  if (!enabled) return false;
  // A call made while preparing (for example from inside the installer) or on an ineligible group
  // returns false without trying again.
  switch (state_) {
    case State::ready:
      return fused_ != nullptr;
    case State::preparing:
    case State::ineligible:
      return false;
    case State::unprepared:
      break;
  }
  state_ = State::preparing;
  std::optional<FusedQuantizedLinearProjection> fusion;
  try {
    fusion = fuseQuantizedLinearProjections(linears, keepOutputBiases);
  } catch (...) {
    // An exception while fusing marks the group ineligible before it propagates, so later calls do
    // not repeat the attempt.
    state_ = State::ineligible;
    throw;
  }
  // The installer must receive exactly one view per source.
  if (!fusion || fusion->sourceViews.size() != linears.size()) {
    state_ = State::ineligible;
    return false;
  }
  try {
    installSourceModules(fusion->sourceViews);
  } catch (...) {
    // The installer's failure is captured before the rollback, so a second failure is kept beside
    // it rather than replacing it.
    std::exception_ptr installation = std::current_exception();
    std::exception_ptr rollback;
    try {
      installSourceModules(linears);
    } catch (...) {
      rollback = std::current_exception();
    }
    state_ = State::ineligible;
    fused_.reset();
    throw FusedQuantizedLinearPreparationError(installation, rollback);
  }
  // The fused layer is published only after the views are installed, so the ready state always
  // comes with both.
  fused_ = std::move(fusion->fused);
  state_ = State::ready;
  return true;
}

void FusedQuantizedLinearProjectionCache::invalidate() {
  if (state_ == State::preparing) return;
  fused_.reset();
  state_ = State::unprepared;
}

// Null means on. Otherwise the value is trimmed and lowercased, so " OFF\n" gives false, while
// "no" gives true.
bool qwen35FourGDNEnabled(const char* value) {
  if (!value) return true;
  std::string v(value);
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  v = v.substr(b, e - b);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "false" || v == "off");
}

bool qwen35FourGDNEnabled() {
  // Read once per process, on the first call; later changes to the variable have no effect.
  static const bool enabled = qwen35FourGDNEnabled(std::getenv("MLX_QWEN_FOUR_GDN"));
  return enabled;
}

}  // namespace orvane
