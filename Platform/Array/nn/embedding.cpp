/*
 * Implements token lookup tables, one float and one row-wise quantized, that share a forward
 * check: ids must be non-boolean integers with no negative entry. A lookup gathers rows along axis
 * 0, and as_linear multiplies by the transposed table to score every vocabulary entry. The
 * quantized variant is built from an existing Embedding by packing its weight into weight, scales
 * and biases, after which it freezes itself. Unfreezing re-freezes its own parameters, so the
 * packed parts never become trainable.
 */
#include "Platform/Array/nn/embedding.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/nn/Detail/quantized_weight.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace mx::nn {

namespace {

// Indexing counts negative positions from the end; a negative token id is
// corrupt input, not a row of the table.
void check_ids(const array& ids, const char* layer) {
  // bool is excluded explicitly even though its values would otherwise select rows 0 and 1.
  if (!is_integral(ids.dtype()) || ids.dtype() == bool_)
    throw std::invalid_argument(std::string("[") + layer + "] Token ids must be integers but have type " +
                                std::string(dtype_to_string(ids.dtype())) + ".");
  // Empty and unsigned ids cannot hold a negative value, so the reduction is skipped for them.
  if (ids.size() == 0 || is_unsigned(ids.dtype())) return;
  // Only the smallest id is read; for example, ids [3, -1, 7] report -1.
  const int64_t lowest = min(ids).item<int64_t>();
  if (lowest < 0)
    throw std::invalid_argument(std::string("[") + layer + "] Token id " + std::to_string(lowest) +
                                " is negative.");
}

}  // namespace

// Registers the weight slot without a value. The public constructors delegate here and then fill
// or defer it, and QuantizedEmbedding uses this form to skip any float initialisation.
Embedding::Embedding(NoInit) { register_parameter("weight", weight_); }

Embedding::Embedding(int embedding_count, int dimensions) : Embedding(NoInit{}) {
  if (embedding_count <= 0 || dimensions <= 0)
    throw std::invalid_argument("[Embedding] Sizes must be positive, got " + std::to_string(embedding_count) + " x " +
                                std::to_string(dimensions) + ".");
  // For 64 dimensions the standard deviation is 0.125, and the draw waits until the weight is
  // first read.
  const double scale = std::sqrt(1.0 / dimensions);
  const Shape shape{embedding_count, dimensions};
  weight_.defer(shape, float32, [shape, scale] { return random::normal(shape, float32, 0.0, scale); });
}

Embedding::Embedding(array weight) : Embedding(NoInit{}) {
  if (weight.ndim() != 2)
    throw std::invalid_argument("[Embedding] The table must be 2-d but has shape " +
                                mx::detail::shape_string(weight.shape()) + ".");
  // Any dtype and row count is accepted; only the rank is checked.
  weight_ = std::move(weight);
}

array Embedding::operator()(const array& ids) {
  check_ids(ids, "Embedding");
  return take(weight_.value(), ids, 0);
}

array Embedding::as_linear(const array& x) { return matmul(x, transpose(weight_.value())); }

ModulePtr Embedding::to_quantized(int group_size, int bits, QuantizationMode mode) {
  return std::make_shared<QuantizedEmbedding>(*this, group_size, bits, mode);
}

QuantizedEmbedding::QuantizedEmbedding(const Embedding& source, int group_size, int bits, QuantizationMode mode)
    : Embedding(NoInit{}), group_size_(group_size), bits_(bits), mode_(mode) {
  register_parameter("scales", scales_);
  register_parameter("biases", biases_);
  // weak_from_this().lock() is null when source is not owned by a shared_ptr. quantize_weight
  // receives that owner together with the source's weight parameter.
  detail::quantize_weight(source.weak_from_this().lock(), source.weight_parameter(), {group_size, bits, mode},
                          weight_, scales_, biases_);
  // Freezing after registration marks weight, scales and biases as not trainable.
  freeze();
}

// The temporary Embedding's shared_ptr lives until the end of this full-expression, which includes
// the delegated constructor.
QuantizedEmbedding::QuantizedEmbedding(int embedding_count, int dimensions, int group_size, int bits,
                                       QuantizationMode mode)
    : QuantizedEmbedding(*std::make_shared<Embedding>(embedding_count, dimensions), group_size, bits, mode) {}

array QuantizedEmbedding::operator()(const array& ids) {
  check_ids(ids, "QuantizedEmbedding");
  // Gathers the packed rows and dequantizes only those.
  const array flat = reshape(ids, {-1});
  // Biases are present only when quantize_weight produced them, so the gathered rows are optional
  // too.
  const std::optional<array> b = biases_.has_value() ? std::optional<array>(take(biases_.value(), flat, 0)) : std::nullopt;
  // The ids are flattened so each take yields one packed row per token. Dequantizing only those
  // rows avoids unpacking the whole table.
  array rows = dequantize(take(weight_.value(), flat, 0), take(scales_.value(), flat, 0), b, group_size_, bits_, mode_);
  Shape shape = ids.shape();
  // The unpacked width is appended to the ids' shape; for example, ids [2, 5] with 64 dimensions
  // give [2, 5, 64].
  shape.push_back(rows.shape(-1));
  return reshape(rows, shape);
}

array QuantizedEmbedding::as_linear(const array& x) {
  // true selects the transposed packed table, matching the x W^T of the float as_linear.
  return quantized_matmul(x, weight_.value(), scales_.value(), biases_.optional(), true, group_size_, bits_, mode_);
}

void QuantizedEmbedding::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Embedding::unfreeze(recursive, keys, strict);
  // freeze(false) re-freezes only this module's own parameters, so the base unfreeze still reaches
  // any children.
  freeze(false);
}

}  // namespace mx::nn
