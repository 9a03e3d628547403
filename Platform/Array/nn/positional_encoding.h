#pragma once
// Layers called with a position offset, and rotary position embedding.

#include "Platform/Array/nn/module.h"

namespace mx::nn {

// x: [B, ..., T, D]; position t of x stands for position t + offset.
class OffsetLayer {
 public:
  virtual ~OffsetLayer() = default;
  virtual array operator()(const array& x, int offset) = 0;
};
// The same with one offset per batch row.
class ArrayOffsetLayer {
 public:
  virtual ~ArrayOffsetLayer() = default;
  virtual array operator()(const array& x, const array& offset) = 0;
};

// Rotary position embedding; no parameters.
class RoPE : public Module, public OffsetLayer, public ArrayOffsetLayer {
 public:
  explicit RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
  array operator()(const array& x, int offset) override;
  array operator()(const array& x) { return (*this)(x, 0); }
  array operator()(const array& x, const array& offset) override;
  int dims() const { return dims_; }

 private:
  int dims_;
  bool traditional_;
  float base_;
  float scale_;
};

}  // namespace mx::nn
