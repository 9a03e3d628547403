#pragma once
// Rotary position embedding as a layer; no parameters.

#include "Platform/Array/nn/module.h"

namespace mx::nn {

// x: [B, ..., T, D]; position t of x is rotated as position t + offset.
class RoPE : public Module {
 public:
  explicit RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
  array operator()(const array& x, int offset = 0);
  // offset: one per batch row.
  array operator()(const array& x, const array& offset);
  int dims() const { return dims_; }

 private:
  int dims_;
  bool traditional_;
  float base_;
  float scale_;
};

}  // namespace mx::nn
