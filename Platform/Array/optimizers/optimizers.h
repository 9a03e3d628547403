#pragma once
// Optimisers that step a model's parameters from gradient trees, and
// learning-rate schedules.

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/transforms.h"

namespace mx::nn {
class Module;
template <class T>
class NestedDictionary;
using ModuleParameters = NestedDictionary<array>;
}  // namespace mx::nn

namespace mx::optimizers {

// Learning rate for a step number (0 for the first update).
using Schedule = std::function<float(int step)>;

// From init to end along half a cosine over decay_steps, then end.
Schedule cosine_decay(float init, int decay_steps, float end = 0.0f);
// From init to end in a straight line over steps, then end.
Schedule linear_schedule(float init, float end, int steps);
// `first` for its steps, then `then` counted from zero.
Schedule join_schedules(Schedule first, int first_steps, Schedule then);

class Optimizer : public Evaluatable {
 public:
  explicit Optimizer(Schedule learning_rate);
  explicit Optimizer(float learning_rate);
  ~Optimizer() override;

  // Steps the model's parameters named in grads (a tree keyed like
  // model.trainable_parameters(); missing keys are left alone).
  void update(nn::Module& model, const nn::ModuleParameters& grads);
  // The same on flat (key, value) lists: returns the new values of `params` present in `grads`.
  std::vector<std::pair<std::string, array>> apply_gradients(
      const std::vector<std::pair<std::string, array>>& grads,
      const std::vector<std::pair<std::string, array>>& params);

  int step() const { return step_; }
  float learning_rate() const { return schedule_(step_); }

  // The state as flat keys ("step", "<parameter>.<slot>"), to evaluate or save;
  // set_state takes such a list back.
  std::vector<std::pair<std::string, array>> state() const;
  void set_state(const std::vector<std::pair<std::string, array>>& state);
  std::vector<array> innerState() const override;

 protected:
  // One parameter's step; `slots` holds slot_names().size() arrays (invalid before the first step).
  virtual array apply_single(const array& gradient, const array& parameter, std::vector<array>& slots,
                             float lr) = 0;
  virtual std::vector<std::string> slot_names() const = 0;
  int step_ = 0;

 private:
  Schedule schedule_;
  std::vector<std::pair<std::string, std::vector<array>>> slots_;
  std::unordered_map<std::string, size_t> index_;
};

class SGD final : public Optimizer {
 public:
  explicit SGD(Schedule learning_rate, float momentum = 0, float weight_decay = 0, float dampening = 0,
               bool nesterov = false);
  explicit SGD(float learning_rate, float momentum = 0, float weight_decay = 0, float dampening = 0,
               bool nesterov = false);

 protected:
  array apply_single(const array& g, const array& p, std::vector<array>& slots, float lr) override;
  std::vector<std::string> slot_names() const override;

 private:
  float momentum_, weight_decay_, dampening_;
  bool nesterov_;
};

class Adam : public Optimizer {
 public:
  explicit Adam(Schedule learning_rate, std::pair<float, float> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                bool bias_correction = false);
  explicit Adam(float learning_rate, std::pair<float, float> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                bool bias_correction = false);

 protected:
  array apply_single(const array& g, const array& p, std::vector<array>& slots, float lr) override;
  std::vector<std::string> slot_names() const override;

 private:
  float beta1_, beta2_, eps_;
  bool bias_correction_;
};

// Adam with decoupled weight decay: p <- p * (1 - lr * weight_decay) before the Adam step.
class AdamW final : public Adam {
 public:
  explicit AdamW(Schedule learning_rate, std::pair<float, float> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                 float weight_decay = 0.01f, bool bias_correction = false);
  explicit AdamW(float learning_rate, std::pair<float, float> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                 float weight_decay = 0.01f, bool bias_correction = false);

 protected:
  array apply_single(const array& g, const array& p, std::vector<array>& slots, float lr) override;

 private:
  float weight_decay_;
};

}  // namespace mx::optimizers
