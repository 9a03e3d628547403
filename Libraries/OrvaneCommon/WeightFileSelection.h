#pragma once
// Which safetensors files of a model directory make up the checkpoint.

#include <cstdint>

namespace orvane {

enum class WeightFileSelection : std::uint8_t {
  automatic,        // the index file's list when there is one, else every weight file
  allFilesPresent,  // every safetensors file of the directory
};

}  // namespace orvane
