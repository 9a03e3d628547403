#pragma once
// Quantizing a module tree: layers that can be quantized answer Quantizable,
// quantized layers carry the Quantized marker, and the walk replaces the
// layers a predicate picks by their quantized counterparts.

#include <functional>
#include <optional>
#include <string>

#include "Platform/Array/nn/module.h"
#include "Platform/Array/quantized.h"

namespace mx::nn {

struct QuantizationSpec {
  int group_size = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::affine;
};

// A layer with a quantized counterpart (Linear, Embedding, ...).
class Quantizable {
 public:
  virtual ~Quantizable() = default;
  virtual ModulePtr to_quantized(int group_size, int bits, QuantizationMode mode) = 0;
  ModulePtr to_quantized(int group_size = 64, int bits = 4) {
    return to_quantized(group_size, bits, QuantizationMode::affine);
  }
};

// Marks a layer that is already quantized: the walk leaves it alone.
class Quantized {
 public:
  virtual ~Quantized() = default;
};

// True for a Quantizable module that is not already quantized.
bool is_quantizable(const Module& module);
// The quantized replacement of `module`, or null when it is not quantizable.
ModulePtr quantize_single(const ModulePtr& module, int group_size = 64, int bits = 4,
                          QuantizationMode mode = QuantizationMode::affine);

// Asks the predicate for every quantizable module (by dotted path, depth
// first) and replaces those it gives settings for; returns the replaced paths.
using QuantizePredicate = std::function<std::optional<QuantizationSpec>(const std::string& path, Module& module)>;
std::vector<std::string> quantize(Module& model, const QuantizePredicate& predicate);
// Every quantizable module the filter accepts (all without a filter), with one setting.
std::vector<std::string> quantize(Module& model, int group_size = 64, int bits = 4,
                                  QuantizationMode mode = QuantizationMode::affine,
                                  const std::function<bool(const std::string&, Module&)>& filter = nullptr);

}  // namespace mx::nn
