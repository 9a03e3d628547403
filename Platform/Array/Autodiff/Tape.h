#pragma once
// The tape a gradient transform records into, and the gradient rules it uses.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Array/autodiff.h"
#include "Platform/Array/primitives.h"

namespace mx::autodiff {

// One recorded op: what went in, what came out, and the integers the op
// reported (axes, bounds). Custom functions carry their own product.
struct Node {
  const char* op = "";
  std::vector<array> inputs;
  std::vector<array> outputs;
  std::vector<int64_t> params;
  std::shared_ptr<const VjpFunction> custom;
};

// cotangents: one per output (all present). needed[i]: input i wants a
// cotangent. Returns one per input; an invalid array means none.
using Rule = std::vector<array> (*)(const Node& node, const std::vector<array>& cotangents,
                                    const std::vector<bool>& needed);

// The rule for an op name, or nullptr.
Rule find_rule(std::string_view op);

using RuleTable = std::unordered_map<std::string_view, Rule>;
void add_elementwise_rules(RuleTable& table);
void add_shape_rules(RuleTable& table);
void add_reduction_rules(RuleTable& table);
void add_linalg_rules(RuleTable& table);
void add_indexing_rules(RuleTable& table);
void add_scan_rules(RuleTable& table);
void add_complex_rules(RuleTable& table);
// Whether the op's rule is written for complex values too.
bool handles_complex(std::string_view op);

// Sums `g` down to `shape` (undoing a broadcast).
array unbroadcast(const array& g, const Shape& shape);

// zeros(target) with updates[..., j, ...] added at indices[..., j, ...] along
// `axis` (the inverse of take_along_axis; repeated indices accumulate).
// indices and updates share a shape that broadcasts against target off the axis.
array add_along_axis(const Shape& target, Dtype dtype, const array& indices, const array& updates, int axis);

class Tape final : public Recorder {
 public:
  explicit Tape(Recorder* outer) : outer_(outer) {}

  // Starts following `primal` (a fresh handle); returns it.
  void track(const array& primal);
  bool tracked(const array& a) const { return tracked_.count(a.id()) != 0; }

  void record(const char* op, const array* const* inputs, size_t count, const array& output) override;
  void record_with_params(const char* op, const array* const* inputs, size_t count, const array& output,
                          const int64_t* params, size_t param_count) override;
  void record_custom(const std::vector<array>& inputs, const std::vector<array>& outputs,
                     std::shared_ptr<const VjpFunction> vjp);

  // Pulls the cotangents of `outputs` (invalid entries: none) back to `primals`.
  std::vector<array> backward(const std::vector<array>& outputs, const std::vector<array>& cotangents,
                              const std::vector<array>& primals);

 private:
  bool keeps(const array* const* inputs, size_t count, const array& output) const;

  Recorder* outer_;
  std::vector<Node> nodes_;
  std::unordered_set<uintptr_t> tracked_;
};

}  // namespace mx::autodiff
