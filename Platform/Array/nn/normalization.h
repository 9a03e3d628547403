#pragma once
// Normalisation layers. Features are on the last axis throughout.

#include "Platform/Array/nn/module.h"

namespace mx::nn {

// x / sqrt(mean(x^2) + eps) * weight; weight [dimensions] starts at ones.
class RMSNorm : public UnaryLayer {
 public:
  explicit RMSNorm(int dimensions, float eps = 1e-5f);
  array operator()(const array& x) override;
  const array& weight() const { return weight_.value(); }
  float eps() const { return eps_; }

 private:
  Parameter weight_;
  float eps_;
};

// (x - mean) / sqrt(var + eps) * weight + bias over the last axis.
class LayerNorm : public UnaryLayer {
 public:
  explicit LayerNorm(int dimensions, float eps = 1e-5f, bool affine = true, bool bias = true);
  array operator()(const array& x) override;

 private:
  Parameter weight_;
  Parameter bias_;
  float eps_;
};

// x: [B, ..., C]; statistics per batch row and group of C / groups channels.
// Groups are contiguous channel runs when pytorch_compatible, otherwise
// channel c belongs to group c % groups.
class GroupNorm : public UnaryLayer {
 public:
  GroupNorm(int groups, int dimensions, float eps = 1e-5f, bool affine = true, bool pytorch_compatible = false);
  array operator()(const array& x) override;

 private:
  Parameter weight_;
  Parameter bias_;
  int groups_;
  int dimensions_;
  float eps_;
  bool pytorch_compatible_;
};

// x: [B, ..., C]. In training, normalises by the batch statistics over every
// axis but the last and moves the running ones towards them by `momentum`;
// in eval mode normalises by the running statistics.
class BatchNorm : public UnaryLayer {
 public:
  explicit BatchNorm(int features, float eps = 1e-5f, float momentum = 0.1f, bool affine = true,
                     bool track_running_stats = true);
  array operator()(const array& x) override;
  std::optional<array> running_mean() const { return running_mean_.optional(); }
  std::optional<array> running_var() const { return running_var_.optional(); }

 private:
  Parameter weight_;
  Parameter bias_;
  Parameter running_mean_;
  Parameter running_var_;
  float eps_;
  float momentum_;
};

// x: [B, ..., C]; statistics per batch row and channel over the axes between.
class InstanceNorm : public UnaryLayer {
 public:
  explicit InstanceNorm(int dimensions, float eps = 1e-5f, bool affine = false);
  array operator()(const array& x) override;

 private:
  Parameter weight_;
  Parameter bias_;
  float eps_;
};

}  // namespace mx::nn
