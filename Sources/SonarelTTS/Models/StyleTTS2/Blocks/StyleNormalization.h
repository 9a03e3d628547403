#pragma once
// Normalisations whose scale and shift are predicted from a style vector.

#include <memory>
#include <string>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace mx::nn {
class Linear;
}

namespace sonarel {

// (x - mean) / sqrt(var + eps) over the last axis (population variance).
mx::array normalizeLastAxis(const mx::array& x, float eps);

class InstanceNorm1d : public mx::nn::Module {
 public:
  InstanceNorm1d(int numFeatures, float eps) : numFeatures_(numFeatures), eps_(eps) {}
  std::string name() const override { return "InstanceNorm1d"; }
  // x: [B, C, T], each channel normalised over time.
  mx::array operator()(const mx::array& x) const { return normalizeLastAxis(x, eps_); }
  float eps() const { return eps_; }

 private:
  int numFeatures_;
  float eps_;
};

class AdaIN1d : public mx::nn::Module {
 public:
  AdaIN1d(int styleDim, int numFeatures);
  std::string name() const override { return "AdaIN1d"; }
  // x: [B, C, T], s: [B, styleDim]; (1 + gamma) * norm(x) + beta.
  mx::array operator()(const mx::array& x, const mx::array& s) const;
  mx::nn::Linear& fc() { return *fc_; }

 private:
  std::shared_ptr<InstanceNorm1d> norm_;
  std::shared_ptr<mx::nn::Linear> fc_;
};

class AdaLayerNorm : public mx::nn::Module {
 public:
  AdaLayerNorm(int styleDim, int channels, float eps);
  std::string name() const override { return "AdaLayerNorm"; }
  // x: [..., C], s: [B, styleDim]; gamma and beta laid out (1, B, C).
  mx::array operator()(const mx::array& x, const mx::array& s) const;
  mx::nn::Linear& fc() { return *fc_; }

 private:
  int channels_;
  float eps_;
  std::shared_ptr<mx::nn::Linear> fc_;
};

class LinearNorm : public mx::nn::Module {
 public:
  LinearNorm(int inDim, int outDim);
  std::string name() const override { return "LinearNorm"; }
  mx::array operator()(const mx::array& x) const;

 private:
  std::shared_ptr<mx::nn::Linear> linearLayer_;
};

}  // namespace sonarel
