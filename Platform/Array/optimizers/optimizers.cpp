#include "Platform/Array/optimizers/optimizers.h"

#include <cmath>
#include <stdexcept>

#include "Platform/Array/nn/module.h"
#include "Platform/Array/ops.h"

namespace mx::optimizers {

namespace {

Schedule constant(float lr) {
  // The negated isfinite check rejects both NaN and infinity. The returned closure ignores the
  // step.
  if (!std::isfinite(lr) || lr < 0) throw std::invalid_argument("[optimizer] The learning rate must be finite and not negative.");
  return [lr](int) { return lr; };
}

// The constant takes the parameter's dtype, so values such as lr and the betas are given in the
// parameter's type.
array scalar(double v, const array& like) { return array(v, like.dtype()); }

}  // namespace

Schedule cosine_decay(float init, int decay_steps, float end) {
  if (decay_steps <= 0) throw std::invalid_argument("[cosine_decay] decay_steps must be positive.");
  return [=](int step) {
    // The step is clamped, so the rate holds at end once decay_steps is reached. With init 1, end
    // 0 and 100 steps, step 50 gives t 0.5, cos(pi/2) is 0, and the rate is 0.5.
    double t = std::min(step, decay_steps) / double(decay_steps);
    return float(end + (init - end) * 0.5 * (1 + std::cos(M_PI * t)));
  };
}

Schedule linear_schedule(float init, float end, int steps) {
  if (steps <= 0) throw std::invalid_argument("[linear_schedule] steps must be positive.");
  // With init 1, end 0 and 10 steps, step 4 gives 1 - 0.4 = 0.6. From step 10 on, the rate is 0.
  return [=](int step) { return float(init + (end - init) * (std::min(step, steps) / double(steps))); };
}

Schedule join_schedules(Schedule first, int first_steps, Schedule then) {
  if (!first || !then || first_steps < 0) throw std::invalid_argument("[join_schedules] Invalid schedules.");
  // With first_steps 5, step 7 calls then(2).
  return [=](int step) { return step < first_steps ? first(step) : then(step - first_steps); };
}

Optimizer::Optimizer(Schedule learning_rate) : schedule_(std::move(learning_rate)) {
  if (!schedule_) throw std::invalid_argument("[optimizer] The learning-rate schedule is empty.");
}
Optimizer::Optimizer(float learning_rate) : schedule_(constant(learning_rate)) {}
Optimizer::~Optimizer() = default;

std::vector<std::pair<std::string, array>> Optimizer::apply_gradients(
    const std::vector<std::pair<std::string, array>>& grads,
    const std::vector<std::pair<std::string, array>>& params) {
  std::unordered_map<std::string, const array*> by_key;
  for (auto& [k, v] : params) by_key.emplace(k, &v);
  // The rate is read once, before step_ advances, so every parameter in this call gets the same
  // rate. The first call reads step 0.
  const float lr = learning_rate();
  const size_t slot_count = slot_names().size();
  std::vector<std::pair<std::string, array>> out;
  out.reserve(grads.size());
  for (auto& [key, g] : grads) {
    auto it = by_key.find(key);
    if (it == by_key.end()) throw std::invalid_argument("[optimizer] The gradient " + key + " names no parameter.");
    const array& p = *it->second;
    if (g.shape() != p.shape()) {
      throw std::invalid_argument("[optimizer] The gradient " + key + " does not have its parameter's shape.");
    }
    // A key seen for the first time gets the next position in slots_ and slot_count invalid
    // arrays. Subclasses treat invalid arrays as not yet started.
    auto [slot, fresh] = index_.try_emplace(key, slots_.size());
    if (fresh) slots_.emplace_back(key, std::vector<array>(slot_count));
    auto& slots = slots_[slot->second].second;
    // A restored state must fit its parameter: broadcasting would step it wrongly.
    auto names = slot_names();
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].valid() && slots[i].shape() != p.shape()) {
        throw std::invalid_argument("[optimizer] The state entry " + key + "." + names[i] +
                                    " does not have its parameter's shape.");
      }
    }
    // The parameter keeps its type whatever the gradient's.
    array stepped = apply_single(g, p, slots, lr);
    // The result is cast back to the parameter's dtype only when apply_single returned another
    // dtype.
    out.emplace_back(key, stepped.dtype() == p.dtype() ? stepped : astype(stepped, p.dtype()));
  }
  // The counter advances once per call, after all parameters. apply_single therefore sees the step
  // before this update, which is why Adam uses step_ + 1.
  ++step_;
  return out;
}

void Optimizer::update(nn::Module& model, const nn::ModuleParameters& grads) {
  auto updated = apply_gradients(grads.flattened(), model.parameters().flattened());
  // apply_gradients returns only keys present in grads, so parameters without a gradient keep
  // their values.
  model.update(nn::ModuleParameters::unflattened(updated), nn::VerifyUpdate::none);
}

std::vector<std::pair<std::string, array>> Optimizer::state() const {
  std::vector<std::pair<std::string, array>> out;
  // The step is stored as an int32 array so that it can be saved with the slot arrays.
  out.emplace_back("step", array(step_, int32));
  auto names = slot_names();
  for (auto& [key, slots] : slots_)
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].valid()) out.emplace_back(key + "." + names[i], slots[i]);
  return out;
}

void Optimizer::set_state(const std::vector<std::pair<std::string, array>>& state) {
  auto names = slot_names();
  // Loading replaces all existing state rather than merging with it, and the step falls back to 0
  // when no "step" entry is given.
  slots_.clear();
  index_.clear();
  step_ = 0;
  for (auto& [key, value] : state) {
    if (key == "step") {
      if (!value.valid() || value.size() != 1 || !is_integral(value.dtype())) {
        throw std::invalid_argument("[optimizer] The state entry step must be one integer.");
      }
      step_ = value.item<int>();
      if (step_ < 0) throw std::invalid_argument("[optimizer] The state entry step must not be negative.");
      continue;
    }
    // The last dot splits the key, so parameter names may contain dots. For example,
    // "layers.0.weight.m" gives parameter "layers.0.weight" and slot "m". A key with no dot leaves
    // slot at names.size() and is rejected.
    size_t dot = key.rfind('.');
    size_t slot = names.size();
    if (dot != std::string::npos)
      for (size_t i = 0; i < names.size(); ++i)
        if (key.compare(dot + 1, std::string::npos, names[i]) == 0) slot = i;
    if (slot == names.size()) throw std::invalid_argument("[optimizer] Unknown state entry " + key + ".");
    std::string param = key.substr(0, dot);
    auto [it, fresh] = index_.try_emplace(param, slots_.size());
    if (fresh) slots_.emplace_back(param, std::vector<array>(names.size()));
    // A repeated key overwrites the earlier value. Shapes are checked only on the next
    // apply_gradients.
    slots_[it->second].second[slot] = value;
  }
}

std::vector<array> Optimizer::innerState() const {
  std::vector<array> out;
  // Entries keep the order of state: "step" first, then the slots in the order parameters were
  // first seen.
  for (auto& [key, value] : state()) out.push_back(value);
  return out;
}

SGD::SGD(Schedule lr, float momentum, float weight_decay, float dampening, bool nesterov)
    : Optimizer(std::move(lr)), momentum_(momentum), weight_decay_(weight_decay), dampening_(dampening),
      nesterov_(nesterov) {
  if (nesterov && (momentum <= 0 || dampening != 0)) {
    throw std::invalid_argument("[SGD] Nesterov momentum needs a positive momentum and no dampening.");
  }
}
SGD::SGD(float lr, float momentum, float weight_decay, float dampening, bool nesterov)
    : SGD(constant(lr), momentum, weight_decay, dampening, nesterov) {}

std::vector<std::string> SGD::slot_names() const { return {"v"}; }

array SGD::apply_single(const array& g_in, const array& p, std::vector<array>& slots, float lr) {
  array g = g_in;
  if (weight_decay_ != 0) g = add(g, multiply(scalar(weight_decay_, p), p));
  // Without momentum the slot is never written, so state holds no "v" entries.
  if (momentum_ <= 0) return subtract(p, multiply(scalar(lr, p), g));
  array& v = slots[0];
  // The first step stores the raw gradient, with no dampening. With momentum 0.9 and dampening 0,
  // v1 = g1 and v2 = 0.9·g1 + g2.
  v = v.valid() ? add(multiply(scalar(momentum_, p), v), multiply(scalar(1 - dampening_, p), g)) : g;
  array step = nesterov_ ? add(g, multiply(scalar(momentum_, p), v)) : v;
  return subtract(p, multiply(scalar(lr, p), step));
}

Adam::Adam(Schedule lr, std::pair<float, float> betas, float eps, bool bias_correction)
    : Optimizer(std::move(lr)), beta1_(betas.first), beta2_(betas.second), eps_(eps),
      bias_correction_(bias_correction) {
  // The condition is written as a negation so that NaN betas are rejected as well.
  if (!(beta1_ >= 0 && beta1_ < 1 && beta2_ >= 0 && beta2_ < 1)) {
    throw std::invalid_argument("[Adam] The betas must lie in [0, 1).");
  }
}
Adam::Adam(float lr, std::pair<float, float> betas, float eps, bool bias_correction)
    : Adam(constant(lr), betas, eps, bias_correction) {}

std::vector<std::string> Adam::slot_names() const { return {"m", "v"}; }

array Adam::apply_single(const array& g, const array& p, std::vector<array>& slots, float lr) {
  array& m = slots[0];
  array& v = slots[1];
  // Missing moments start at zero, both on the first step and after set_state without them.
  if (!m.valid()) m = zeros_like(p);
  if (!v.valid()) v = zeros_like(p);
  m = add(multiply(scalar(beta1_, p), m), multiply(scalar(1 - beta1_, p), g));
  v = add(multiply(scalar(beta2_, p), v), multiply(scalar(1 - beta2_, p), square(g)));
  if (bias_correction_) {
    // With beta1 0.9, the first update has t = 1 and m = 0.1·g. mh = m / 0.1 then equals g, which
    // undoes the pull toward the zero starting moment.
    double t = step_ + 1;
    array mh = divide(m, scalar(1 - std::pow(double(beta1_), t), p));
    array vh = divide(v, scalar(1 - std::pow(double(beta2_), t), p));
    return subtract(p, divide(multiply(scalar(lr, p), mh), add(sqrt(vh), scalar(eps_, p))));
  }
  return subtract(p, divide(multiply(scalar(lr, p), m), add(sqrt(v), scalar(eps_, p))));
}

AdamW::AdamW(Schedule lr, std::pair<float, float> betas, float eps, float weight_decay, bool bias_correction)
    : Adam(std::move(lr), betas, eps, bias_correction), weight_decay_(weight_decay) {}
AdamW::AdamW(float lr, std::pair<float, float> betas, float eps, float weight_decay, bool bias_correction)
    : Adam(lr, betas, eps, bias_correction), weight_decay_(weight_decay) {}

array AdamW::apply_single(const array& g, const array& p, std::vector<array>& slots, float lr) {
  // The decay uses this step's rate: lr 0.001 with weight_decay 0.01 scales p by 0.99999. The
  // decayed value then goes through the Adam step, and the moments depend only on g.
  array decayed = multiply(p, scalar(1.0 - double(lr) * weight_decay_, p));
  return Adam::apply_single(g, decayed, slots, lr);
}

}  // namespace mx::optimizers
