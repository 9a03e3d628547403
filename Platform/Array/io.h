#pragma once
// Reading and writing arrays: safetensors files (with string metadata) and
// .npy files. Loaded tensors alias a read-only-shared, copy-on-write memory
// mapping of the file: no bytes are copied, pages are read when first touched
// (so threads touching disjoint tensors read the file in parallel), and the
// mapping lives while any array uses it, counted once in the active memory.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx {

using SafetensorsLoad = std::pair<std::unordered_map<std::string, array>,
                                  std::unordered_map<std::string, std::string>>;

// Loads every tensor and the "__metadata__" map. 8-bit float tensors
// (F8_E4M3, F8_E5M2) load as uint8 holding the raw bytes. A missing file
// throws std::runtime_error; a malformed one std::invalid_argument naming the
// file and the tensor at fault.
SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s = {});

// One tensor as the header describes it (no data is read).
struct SafetensorsTensorInfo {
  std::string name;
  std::string dtype;  // as written: "F32", "BF16", "F8_E4M3", ...
  Shape shape;
  uint64_t offset = 0;  // absolute byte offset of the data in the file
  uint64_t nbytes = 0;
};
// The validated header: tensors in header order, and the metadata.
std::pair<std::vector<SafetensorsTensorInfo>, std::unordered_map<std::string, std::string>>
safetensors_info(const std::string& file);

// Writes the tensors (in the given order) and metadata to a temporary file in
// the same folder, flushes it to disk and renames it over `file`, so a reader
// sees the old file or the new one, never a partial one. Throws
// std::runtime_error on an I/O error (the temporary file is removed).
void save_safetensors(const std::string& file,
                      const std::vector<std::pair<std::string, array>>& arrays,
                      const std::vector<std::pair<std::string, std::string>>& metadata = {},
                      StreamOrDevice s = {});
// Map form: tensors are written in name order, metadata in key order.
void save_safetensors(const std::string& file, const std::unordered_map<std::string, array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata = {},
                      StreamOrDevice s = {});

// Reads now the file pages behind memory-mapped arrays (as loaded above), so
// that the disk reads happen on the calling thread rather than in the first
// op that touches them: the weight loader calls it on its worker threads to
// read disjoint tensors in parallel. Other arrays are left alone.
void page_in(const std::vector<array>& arrays);

// Loads a .npy file (little-endian; C or Fortran order; bool, integer,
// float16/32/64 and complex64 elements).
array load(const std::string& file, StreamOrDevice s = {});
// Writes a .npy file (version 1.0, C order) the same way save_safetensors does.
// bfloat16 has no numpy type and is refused.
void save(const std::string& file, const array& a);

}  // namespace mx
