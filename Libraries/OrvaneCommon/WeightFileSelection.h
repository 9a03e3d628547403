#pragma once
// Which safetensors files of a model directory make up the checkpoint.

#include <cstdint>

namespace orvane {

enum class WeightFileSelection : std::uint8_t {
  // The shards the index file "model.safetensors.index.json" names; without a
  // usable index, the top-level files whose names begin with "model" (else
  // "weight"); without those, every top-level safetensors file.
  automatic,
  // Every top-level safetensors file of the directory.
  allFilesPresent,
};

}  // namespace orvane
