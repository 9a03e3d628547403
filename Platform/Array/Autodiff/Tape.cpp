/*
 * Records each op that uses a tracked array as a Node on a Tape, and backward walks those nodes
 * newest first, handing cotangents from outputs to inputs through a rule or a custom product.
 * trace wraps the primals in fresh handles, marks the chosen ones as tracked and runs the function
 * with the tape active. vjp, value_and_grad, grad and the module form all trace first and then
 * call backward. Nodes are appended in execution order, so every consumer follows its producers,
 * and the reverse walk has gathered all of an output's cotangent before its node runs.
 */
#include "Platform/Array/Autodiff/Tape.h"

#include <string>

#include "Platform/Array/complex.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

// Only floating and complex arrays carry gradients; ops whose output is any other dtype are not
// recorded.
bool differentiable(Dtype t) { return is_floating_point(t) || is_complex(t); }

// Lets backward reject a node with a complex input or output when its rule is not written for
// complex values.
bool touches_complex(const Node& node) {
  for (auto& x : node.inputs)
    if (is_complex(x.dtype())) return true;
  for (auto& y : node.outputs)
    if (is_complex(y.dtype())) return true;
  return false;
}

// Adds g into target's cotangent, reshaping when only the shape differs. For example, g of shape
// {6} for a {2, 3} target is reshaped, while a different element count throws.
void accumulate(std::unordered_map<uintptr_t, array>& cot, const array& target, array g, const char* op) {
  if (g.shape() != target.shape()) {
    if (g.size() == target.size()) {
      g = reshape(g, target.shape());
    } else {
      throw GradientError(std::string("[vjp] The gradient of ") + op + " has the wrong shape.");
    }
  }
  // A real value's cotangent is the real part of a complex one.
  if (is_complex(g.dtype()) && !is_complex(target.dtype())) g = real(g);
  if (g.dtype() != target.dtype()) g = astype(g, target.dtype());
  auto [it, fresh] = cot.try_emplace(target.id(), g);
  // Several consumers of one array each add their share here.
  if (!fresh) it->second = add(it->second, g);
}

}  // namespace

// Sums the leading extra axes and the axes where shape is 1 but g is not. For example, g {4, 2, 3}
// to shape {2, 1} sums axes 0 and 2 with keepdims to {1, 2, 1}, then reshapes to {2, 1}.
array unbroadcast(const array& g, const Shape& shape) {
  if (g.shape() == shape) return g;
  int extra = g.ndim() - static_cast<int>(shape.size());
  std::vector<int> axes;
  for (int i = 0; i < g.ndim(); ++i) {
    if (i < extra || (shape[i - extra] == 1 && g.shape()[i] != 1)) axes.push_back(i);
  }
  array r = axes.empty() ? g : sum(g, axes, true);
  return reshape(r, shape);
}

void Tape::track(const array& primal) { tracked_.insert(primal.id()); }

// Keeps an op only if its output is differentiable, some input is tracked, and no input has the
// output's id.
bool Tape::keeps(const array* const* inputs, size_t count, const array& output) const {
  if (!differentiable(output.dtype())) return false;
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    if (inputs[i]->id() == output.id()) return false;
    any = any || tracked(*inputs[i]);
  }
  return any;
}

void Tape::record(const char* op, const array* const* inputs, size_t count, const array& output) {
  record_with_params(op, inputs, count, output, nullptr, 0);
}

void Tape::record_with_params(const char* op, const array* const* inputs, size_t count, const array& output,
                              const int64_t* params, size_t param_count) {
  // The outer recorder sees every op, even ones this tape drops, so nested transforms can record
  // the same computation.
  if (outer_) outer_->record_with_params(op, inputs, count, output, params, param_count);
  if (!keeps(inputs, count, output)) return;
  Node node;
  node.op = op;
  node.inputs.reserve(count);
  for (size_t i = 0; i < count; ++i) node.inputs.push_back(*inputs[i]);
  node.outputs.push_back(output);
  if (param_count) node.params.assign(params, params + param_count);
  // Marking the output lets later ops that use it be recorded too.
  tracked_.insert(output.id());
  nodes_.push_back(std::move(node));
}

void Tape::record_custom(const std::vector<array>& inputs, const std::vector<array>& outputs,
                         std::shared_ptr<const VjpFunction> vjp) {
  // Custom nodes go to the outer recorder only when it is itself a Tape.
  if (auto* outer = dynamic_cast<Tape*>(outer_)) outer->record_custom(inputs, outputs, vjp);
  bool any = false;
  for (auto& x : inputs) any = any || tracked(x);
  if (!any) return;
  Node node;
  node.op = "custom_function";
  node.inputs = inputs;
  node.outputs = outputs;
  node.custom = std::move(vjp);
  for (auto& y : outputs)
    if (differentiable(y.dtype())) tracked_.insert(y.id());
  nodes_.push_back(std::move(node));
}

std::vector<array> Tape::backward(const std::vector<array>& outputs, const std::vector<array>& cotangents,
                                  const std::vector<array>& primals) {
  std::unordered_map<uintptr_t, array> cot;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Outputs that never depended on a tracked array, and invalid cotangents, seed nothing.
    if (!cotangents[i].valid() || !tracked(outputs[i])) continue;
    accumulate(cot, outputs[i], cotangents[i], "the output");
  }
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    const Node& node = *it;
    bool any = false;
    std::vector<array> cts;
    cts.reserve(node.outputs.size());
    for (auto& y : node.outputs) {
      auto found = cot.find(y.id());
      if (found != cot.end()) {
        cts.push_back(std::move(found->second));
        // Removing the entry leaves the map holding only cotangents still waiting for their
        // producer.
        cot.erase(found);
        any = true;
      } else {
        cts.emplace_back();
      }
    }
    if (!any) continue;
    for (size_t i = 0; i < cts.size(); ++i)
      if (!cts[i].valid()) cts[i] = zeros_like(node.outputs[i]);
    std::vector<bool> needed(node.inputs.size());
    for (size_t i = 0; i < node.inputs.size(); ++i)
      needed[i] = tracked(node.inputs[i]) && differentiable(node.inputs[i].dtype());
    std::vector<array> grads;
    if (node.custom) {
      grads = (*node.custom)(node.inputs, cts, node.outputs);
    } else {
      if (touches_complex(node) && !handles_complex(node.op))
        throw GradientError(std::string("[vjp] No gradient for ") + node.op + " with complex values.");
      Rule rule = find_rule(node.op);
      if (!rule) throw GradientError(std::string("[vjp] No gradient for ") + node.op + ".");
      grads = rule(node, cts, needed);
    }
    // A rule may return fewer grads than inputs; missing or invalid entries contribute nothing.
    for (size_t i = 0; i < node.inputs.size() && i < grads.size(); ++i) {
      if (needed[i] && grads[i].valid()) accumulate(cot, node.inputs[i], grads[i], node.op);
    }
  }
  std::vector<array> out;
  out.reserve(primals.size());
  for (auto& p : primals) {
    auto found = cot.find(p.id());
    // A primal the cotangents never reached gets zeros of its own shape.
    out.push_back(found != cot.end() ? found->second : zeros_like(p));
  }
  return out;
}

}  // namespace mx::autodiff

namespace mx {

namespace {

struct Traced {
  std::vector<array> primals;
  std::vector<array> outputs;
  std::unique_ptr<autodiff::Tape> tape;
};

// Each primal is replaced by a new view handle, so the tape tracks ids that exist only inside this
// trace. With an outer recorder, a "copy" op links each handle to the caller's array so outer
// gradients pass through.
Traced trace(const ArraysFunction& fun, const std::vector<array>& primals, const std::vector<bool>& follow) {
  Traced t;
  Recorder* outer = detail::active_recorder;
  t.tape = std::make_unique<autodiff::Tape>(outer);
  t.primals.reserve(primals.size());
  for (size_t i = 0; i < primals.size(); ++i) {
    const array& p = primals[i];
    if (!p.valid()) throw std::invalid_argument("[vjp] Received an empty array.");
    array handle = array::view(p, p.shape(), p.strides(), p.offset());
    if (outer) record("copy", {&p}, handle);
    if (follow[i]) t.tape->track(handle);
    t.primals.push_back(std::move(handle));
  }
  {
    // The scope makes the tape the active recorder only while fun runs.
    RecordingScope scope(t.tape.get());
    t.outputs = fun(t.primals);
  }
  return t;
}

}  // namespace

// Traces with every primal followed and requires exactly one cotangent per output, each valid and
// shaped like its output.
std::pair<std::vector<array>, std::vector<array>> vjp(const ArraysFunction& fun, const std::vector<array>& primals,
                                                      const std::vector<array>& cotangents) {
  Traced t = trace(fun, primals, std::vector<bool>(primals.size(), true));
  if (cotangents.size() != t.outputs.size()) {
    throw std::invalid_argument("[vjp] Expected " + std::to_string(t.outputs.size()) + " cotangents, got " +
                                std::to_string(cotangents.size()) + ".");
  }
  for (size_t i = 0; i < cotangents.size(); ++i) {
    if (!cotangents[i].valid() || cotangents[i].shape() != t.outputs[i].shape()) {
      throw std::invalid_argument("[vjp] Cotangent " + std::to_string(i) + " does not match the shape of its output.");
    }
  }
  auto grads = t.tape->backward(t.outputs, cotangents, t.primals);
  return {std::move(t.outputs), std::move(grads)};
}

std::pair<array, array> vjp(const std::function<array(const array&)>& fun, const array& primal,
                            const array& cotangent) {
  auto [outs, grads] = vjp([&](const std::vector<array>& x) { return std::vector<array>{fun(x[0])}; }, {primal},
                           {cotangent});
  return {outs[0], grads[0]};
}

ValueAndGradFunction value_and_grad(ArraysFunction fun, std::vector<int> argnums) {
  if (argnums.empty()) throw std::invalid_argument("[value_and_grad] Gradients need at least one argument.");
  // Argument indices are checked on each call against the actual input count. A repeated index
  // follows the same primal once but returns its gradient once per repetition.
  return [fun = std::move(fun), argnums = std::move(argnums)](const std::vector<array>& inputs) {
    std::vector<bool> follow(inputs.size(), false);
    for (int a : argnums) {
      if (a < 0 || static_cast<size_t>(a) >= inputs.size()) {
        throw std::invalid_argument("[value_and_grad] Argument index " + std::to_string(a) + " is out of range for " +
                                    std::to_string(inputs.size()) + " arguments.");
      }
      follow[a] = true;
    }
    Traced t = trace(fun, inputs, follow);
    // The first output must hold exactly one element; its cotangent is ones, and the other outputs
    // get invalid cotangents, so they contribute nothing.
    if (t.outputs.empty() || !t.outputs[0].valid() || t.outputs[0].size() != 1) {
      throw std::invalid_argument("[value_and_grad] The function must return a scalar as its first output.");
    }
    std::vector<array> cts(t.outputs.size());
    cts[0] = ones_like(t.outputs[0]);
    std::vector<array> wanted;
    for (int a : argnums) wanted.push_back(t.primals[a]);
    auto grads = t.tape->backward(t.outputs, cts, wanted);
    return std::make_pair(std::move(t.outputs), std::move(grads));
  };
}

std::function<std::pair<array, array>(const array&)> value_and_grad(std::function<array(const array&)> fun) {
  auto vg = value_and_grad([fun = std::move(fun)](const std::vector<array>& x) { return std::vector<array>{fun(x[0])}; });
  return [vg = std::move(vg)](const array& x) {
    auto [v, g] = vg({x});
    return std::make_pair(v[0], g[0]);
  };
}

std::function<std::vector<array>(const std::vector<array>&)> grad(ArraysFunction fun, std::vector<int> argnums) {
  auto vg = value_and_grad(std::move(fun), std::move(argnums));
  return [vg = std::move(vg)](const std::vector<array>& x) { return vg(x).second; };
}

std::function<array(const array&)> grad(std::function<array(const array&)> fun) {
  auto vg = value_and_grad(std::move(fun));
  return [vg = std::move(vg)](const array& x) { return vg(x).second; };
}

ModuleValueAndGradFunction value_and_grad(nn::Module&, ModuleLossFunction fun) {
  // The flattened trainable parameters come first in values and the inputs after them; only the
  // first n entries are followed.
  return [fun = std::move(fun)](nn::Module& model, const std::vector<array>& inputs) {
    auto trainable = model.trainable_parameters().flattened();
    std::vector<array> values;
    values.reserve(trainable.size() + inputs.size());
    for (auto& [key, value] : trainable) values.push_back(value);
    size_t n = trainable.size();
    values.insert(values.end(), inputs.begin(), inputs.end());
    std::vector<bool> follow(values.size(), false);
    std::fill(follow.begin(), follow.begin() + static_cast<std::ptrdiff_t>(n), true);
    auto with = [&](const std::vector<array>& arrays) {
      std::vector<std::pair<std::string, array>> items;
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) items.emplace_back(trainable[i].first, arrays[i]);
      return nn::ModuleParameters::unflattened(items);
    };
    Traced t = trace(
        [&](const std::vector<array>& all) {
          // The model is rebuilt from the traced handles so that the loss is recorded in terms of
          // them. It is restored to the original values on return and on any exception.
          model.update(with(all), nn::VerifyUpdate::none);
          try {
            std::vector<array> args(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
            auto outs = fun(model, args);
            model.update(with(values), nn::VerifyUpdate::none);
            return outs;
          } catch (...) {
            model.update(with(values), nn::VerifyUpdate::none);
            throw;
          }
        },
        values, follow);
    if (t.outputs.empty() || !t.outputs[0].valid() || t.outputs[0].size() != 1) {
      throw std::invalid_argument("[value_and_grad] The loss must be a scalar as the first output.");
    }
    std::vector<array> cts(t.outputs.size());
    cts[0] = ones_like(t.outputs[0]);
    std::vector<array> wanted(t.primals.begin(), t.primals.begin() + static_cast<std::ptrdiff_t>(n));
    auto grads = t.tape->backward(t.outputs, cts, wanted);
    // The parameter gradients are regrouped under the parameter names.
    return std::make_pair(std::move(t.outputs), with(grads));
  };
}

ArrayFunction custom_function(ArrayFunction fun, std::optional<VJPFunction> fun_vjp) {
  if (!fun) throw std::invalid_argument("[custom_function] The forward function is empty.");
  // Without a product, the forward function is returned unchanged.
  if (!fun_vjp) return fun;
  auto product = std::make_shared<const VjpFunction>(std::move(*fun_vjp));
  return [fun = std::move(fun), product](const std::vector<array>& inputs) {
    // The custom product is recorded only at op depth 0 with a Tape active; otherwise fun runs as
    // a plain function.
    auto* tape = detail::op_depth == 0 ? dynamic_cast<autodiff::Tape*>(detail::active_recorder) : nullptr;
    if (!tape) return fun(inputs);
    std::vector<array> outputs;
    {
      // Recording is off while fun runs, so its inner ops leave no nodes and the product alone
      // supplies the gradient.
      RecordingScope off(nullptr);
      outputs = fun(inputs);
    }
    tape->record_custom(inputs, outputs, product);
    return outputs;
  };
}

}  // namespace mx
