// The quantization ops on arrays: argument checks, shapes, broadcasting and
// expert grouping around the raw kernels of Quant.h.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/Array/Cpu/Quant.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"
#include "Platform/Array/quantized.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace mx {
namespace {

using cpu::FloatType;

// Maps the public enum onto the kernel enum one-to-one, so both sides name the same four formats.
cpu::QuantMode cpuMode(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine: return cpu::QuantMode::affine;
    case QuantizationMode::mxfp4: return cpu::QuantMode::mxfp4;
    case QuantizationMode::mxfp8: return cpu::QuantMode::mxfp8;
    case QuantizationMode::nvfp4: return cpu::QuantMode::nvfp4;
  }
  // Reached only for a value outside the four enumerators, which then runs as affine.
  return cpu::QuantMode::affine;
}

// Every argument error thrown here reads "[op] message", the same form checkQuantParams uses, so
// callers see one format whichever side rejects the call.
[[noreturn]] void fail(const char* op, const std::string& message) {
  throw std::invalid_argument(std::string("[") + op + "] " + message);
}

// Only the three float dtypes the kernels read and write are accepted; any other dtype throws
// through fail, which is why no return follows the last check.
FloatType floatType(const char* op, const char* what, Dtype t) {
  if (t == float32) return FloatType::float32;
  if (t == float16) return FloatType::float16;
  if (t == bfloat16) return FloatType::bfloat16;
  fail(op, std::string(what) + " must be float32, float16 or bfloat16 but has type " +
               std::string(dtype_to_string(t)) + ".");
}

// The resolved format of one call: the kernel mode, bits per value and values per group.
struct Params {
  cpu::QuantMode mode;
  int bits;
  int group;
};

// Omitted bits and group size take the mode's defaults before checkQuantParams validates the pair,
// e.g. mxfp8 with neither given becomes 8 bits in groups of 32, while mxfp4 with bits 8 throws.
Params resolve(const char* op, QuantizationMode mode, std::optional<int> group_size,
               std::optional<int> bits) {
  const cpu::QuantMode m = cpuMode(mode);
  Params p{m, bits.value_or(cpu::defaultQuantBits(m)), group_size.value_or(cpu::defaultQuantGroupSize(m))};
  cpu::checkQuantParams(op, m, p.bits, p.group);
  return p;
}

// The shape without its last `drop` axes, e.g. [2, 3, 4, 5] with drop 2 gives [2, 3]; empty when
// drop reaches ndim.
Shape leading(const array& a, int drop) {
  Shape s;
  for (int i = 0; i + drop < a.ndim(); ++i) s.push_back(a.shape()[size_t(i)]);
  return s;
}

// An empty shape gives 1 (a single matrix) and any zero axis gives 0.
size_t product(const Shape& s) {
  size_t n = 1;
  for (auto d : s) n *= size_t(d);
  return n;
}

// Columns of the logical matrix behind packed rows of `words` words.
size_t unpackedCols(const char* op, const array& w, int bits) {
  // Each row of 32-bit words must split into whole values, e.g. 3 words of 3-bit values hold 96 /
  // 3 = 32 columns, while 1 word of 6-bit values (32 % 6 = 2) is rejected.
  if (w.dtype() != uint32) fail(op, "The packed weight must be uint32 but has type " + std::string(dtype_to_string(w.dtype())) + ".");
  const size_t words = size_t(w.shape(-1));
  if (words * 32 % size_t(bits) != 0)
    fail(op, "A packed row of " + std::to_string(words) + " words does not hold whole " +
                 std::to_string(bits) + "-bit values.");
  return words * 32 / size_t(bits);
}

// Checks scales/biases against packed w of shape [..., rows, words] and
// returns the raw kernel view of one contiguous batch of matrices.
struct Packed {
  // The contiguous arrays the matrix pointers refer to, so a Packed must outlive every view taken
  // from it.
  array w, scales;
  std::optional<array> biases;
  float global = 1.0f;
  // Tells an absent global scale apart from a given value of 1.
  bool hasGlobal = false;
  cpu::QuantMatrix matrix;  // the first matrix; packed/scales/biases advance per batch
  size_t cols = 0;
};

// Checks run in a fixed order: dims, packed type and width, group divisibility, scales shape, then
// mode-specific scales and biases, then the global scale. Scales must be w's leading shape plus
// cols / group, e.g. w [8, 16] at 4 bits holds 128 columns, so groups of 64 need scales [8, 2].
Packed packedOperands(const char* op, const array& w, const array& scales, const std::optional<array>& biases,
                      const std::optional<array>& global_scale, const Params& p) {
  if (w.ndim() < 2) fail(op, "The packed weight must have at least 2 dimensions but has shape " + detail::shape_string(w.shape()) + ".");
  Packed r{contiguous(w), contiguous(scales), std::nullopt, 1.0f, false, {}, 0};
  r.cols = unpackedCols(op, w, p.bits);
  if (r.cols % size_t(p.group) != 0)
    fail(op, "The packed rows hold " + std::to_string(r.cols) + " values, not a multiple of the group size " +
                 std::to_string(p.group) + ".");
  Shape want = leading(w, 1);
  want.push_back(ShapeElem(r.cols / size_t(p.group)));
  if (scales.shape() != want)
    fail(op, "Scales of shape " + detail::shape_string(scales.shape()) + " do not match the packed weight of shape " +
                 detail::shape_string(w.shape()) + " (expected " + detail::shape_string(want) + ").");
  cpu::QuantMatrix& m = r.matrix;
  m.mode = p.mode;
  m.bits = p.bits;
  m.groupSize = p.group;
  // Only the last two axes describe one matrix; leading batch axes are reached later through
  // matrixAt's offsets.
  m.rows = size_t(w.shape(-2));
  m.cols = r.cols;
  // Affine scales and biases must share shape and dtype, because the kernel matrix carries a
  // single scaleType for both.
  if (p.mode == cpu::QuantMode::affine) {
    m.scaleType = floatType(op, "Scales", scales.dtype());
    if (!biases) fail(op, "The affine mode needs biases.");
    if (biases->shape() != scales.shape() || biases->dtype() != scales.dtype())
      fail(op, "Biases of shape " + detail::shape_string(biases->shape()) + " and type " +
                   std::string(dtype_to_string(biases->dtype())) + " do not match the scales.");
    r.biases = contiguous(*biases);
  } else {
    // The other modes read one byte scale per group and take no biases.
    if (scales.dtype() != uint8)
      fail(op, std::string("The ") + cpu::quantModeName(p.mode) + " mode needs uint8 scales but they have type " +
                   std::string(dtype_to_string(scales.dtype())) + ".");
    if (biases) fail(op, std::string("The ") + cpu::quantModeName(p.mode) + " mode has no biases.");
  }
  if (global_scale) {
    if (p.mode != cpu::QuantMode::nvfp4) fail(op, "Only the nvfp4 mode takes a global scale.");
    if (global_scale->size() != 1) fail(op, "The global scale must hold one value.");
    // The value is copied into the Packed, so matrixAt can point at it for as long as the Packed
    // lives.
    r.global = global_scale->item<float>();
    r.hasGlobal = true;
  }
  // The pointers are taken only after r.biases is set, and the scale and bias data are passed as
  // bytes because the kernels interpret them by mode and scaleType.
  m.packed = r.w.data<uint32_t>();
  m.scales = r.scales.data<uint8_t>();
  m.biases = r.biases ? r.biases->data<uint8_t>() : nullptr;
  return r;
}

// The view of matrix `index` of a batch of packed matrices.
cpu::QuantMatrix matrixAt(const Packed& p, size_t index) {
  cpu::QuantMatrix m = p.matrix;
  // The global scale pointer is set on every view here, pointing into p.
  m.globalScale = p.hasGlobal ? &p.global : nullptr;
  const size_t words = cpu::packedWordsPerRow(m.cols, m.bits), groups = m.cols / size_t(m.groupSize);
  const size_t scaleBytes = m.mode == cpu::QuantMode::affine ? cpu::floatTypeSize(m.scaleType) : 1;
  m.packed += index * m.rows * words;
  m.scales = static_cast<const uint8_t*>(m.scales) + index * m.rows * groups * scaleBytes;
  if (m.biases) m.biases = static_cast<const uint8_t*>(m.biases) + index * m.rows * groups * scaleBytes;
  return m;
}

// Right-aligned broadcasting of batch shapes, e.g. [2, 1, 3] and [4, 3] give [2, 4, 3]; [2]
// against [3] throws.
Shape broadcastBatch(const char* op, const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const ShapeElem x = i + a.size() >= n ? a[i + a.size() - n] : 1;
    const ShapeElem y = i + b.size() >= n ? b[i + b.size() - n] : 1;
    if (x != y && x != 1 && y != 1)
      fail(op, "Leading dimensions " + detail::shape_string(a) + " and " + detail::shape_string(b) + " do not broadcast.");
    out[i] = x == 1 ? y : x;
  }
  return out;
}

}  // namespace

std::string_view to_string(QuantizationMode mode) { return cpu::quantModeName(cpuMode(mode)); }

// Exact, case-sensitive names; anything else gives no mode.
std::optional<QuantizationMode> quantization_mode_from_string(std::string_view name) {
  if (name == "affine") return QuantizationMode::affine;
  if (name == "mxfp4") return QuantizationMode::mxfp4;
  if (name == "mxfp8") return QuantizationMode::mxfp8;
  if (name == "nvfp4") return QuantizationMode::nvfp4;
  return std::nullopt;
}

// All leading axes are flattened into one tall [rows, K] matrix for a single kernel call; affine
// scales and biases take w's own dtype. E.g. w [2, 3, 128] at 4 bits in groups of 64 yields packed
// [2, 3, 16] and scales [2, 3, 2].
std::vector<array> quantize(const array& w, std::optional<int> group_size, std::optional<int> bits,
                            QuantizationMode mode, const std::optional<array>& global_scale, StreamOrDevice) {
  constexpr const char* op = "quantize";
  const Params p = resolve(op, mode, group_size, bits);
  if (w.ndim() < 2) fail(op, "The matrix to quantize must have at least 2 dimensions but has shape " + detail::shape_string(w.shape()) + ".");
  const FloatType wType = floatType(op, "The matrix to quantize", w.dtype());
  const size_t K = size_t(w.shape(-1));
  if (K % size_t(p.group) != 0)
    fail(op, "The last axis of shape " + detail::shape_string(w.shape()) + " is not a multiple of the group size " +
                 std::to_string(p.group) + ".");
  float global = 1.0f;
  if (global_scale) {
    if (p.mode != cpu::QuantMode::nvfp4) fail(op, "Only the nvfp4 mode takes a global scale.");
    if (global_scale->size() != 1) fail(op, "The global scale must hold one value.");
    global = global_scale->item<float>();
  }
  const array wc = contiguous(w);
  Shape packedShape = leading(w, 1), scaleShape = leading(w, 1);
  packedShape.push_back(ShapeElem(cpu::packedWordsPerRow(K, p.bits)));
  scaleShape.push_back(ShapeElem(K / size_t(p.group)));
  const bool affine = p.mode == cpu::QuantMode::affine;
  // Outputs are returned as packed words, scales, then biases for affine only.
  array packed = array::empty(packedShape, uint32);
  array scales = array::empty(scaleShape, affine ? w.dtype() : uint8);
  std::vector<array> out{packed, scales};
  std::optional<array> biases;
  if (affine) {
    biases = array::empty(scaleShape, w.dtype());
    out.push_back(*biases);
  }
  // K of zero passes the group check, so it is guarded here; no rows are then quantized.
  const size_t rows = K == 0 ? 0 : wc.size() / K;
  cpu::quantize(wc.data<uint8_t>(), wType, rows, K, p.mode, p.bits, p.group, packed.data<uint32_t>(),
                scales.data<uint8_t>(), biases ? biases->data<uint8_t>() : nullptr, wType,
                global_scale ? &global : nullptr);
  // No gradient rule: asking for one through the scales or biases is an error.
  if (recording()) [[unlikely]] {
    // Index 0, the packed words, is skipped.
    for (size_t i = 1; i < out.size(); ++i) record(op, {&w}, out[i]);
  }
  return out;
}

array dequantize(const array& w, const array& scales, const std::optional<array>& biases,
                 std::optional<int> group_size, std::optional<int> bits, QuantizationMode mode,
                 const std::optional<array>& global_scale, std::optional<Dtype> dtype, StreamOrDevice) {
  constexpr const char* op = "dequantize";
  detail::OpGuard guard;
  const Params p = resolve(op, mode, group_size, bits);
  const Packed packed = packedOperands(op, w, scales, biases, global_scale, p);
  // Without an explicit dtype, affine results take the scales' dtype and the byte-scaled modes
  // give bfloat16.
  const Dtype outDtype = dtype.value_or(p.mode == cpu::QuantMode::affine ? scales.dtype() : bfloat16);
  const FloatType outType = floatType(op, "The output", outDtype);
  Shape shape = leading(w, 1);
  shape.push_back(ShapeElem(packed.cols));
  array out = array::empty(shape, outDtype);
  cpu::QuantMatrix m = matrixAt(packed, 0);
  // Contiguous batches of packed rows, scales and biases follow one another, so the whole batch
  // dequantizes as one tall matrix, e.g. w [4, 8, 16] at 4 bits gives 128 columns and 4*8 = 32
  // rows.
  m.rows = packed.cols == 0 ? 0 : out.size() / packed.cols;
  cpu::dequantize(m, out.data<uint8_t>(), outType);
  if (recording()) [[unlikely]] {
    // params: mode, group size, bits, whether a global scale applies.
    std::vector<int64_t> params{int64_t(mode), p.group, p.bits, global_scale ? 1 : 0};
    if (biases) record(op, {&w, &scales, &*biases}, out, params);
    else record(op, {&w, &scales}, out, params);
  }
  return out;
}

// Affine products take the promotion of the input and scale dtypes, the other modes the input's
// dtype. With transpose, w [..., N, words] gives K = its columns; otherwise its rows are K.
array quantized_matmul(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                       bool transpose, std::optional<int> group_size, std::optional<int> bits,
                       QuantizationMode mode, const std::optional<array>& global_scale, StreamOrDevice) {
  constexpr const char* op = "quantized_matmul";
  const Params p = resolve(op, mode, group_size, bits);
  const FloatType xType = floatType(op, "The input", x.dtype());
  const Packed packed = packedOperands(op, w, scales, biases, global_scale, p);
  if (x.ndim() < 1) fail(op, "The input must have at least 1 dimension.");
  if (recording()) [[unlikely]] {
    // Under a gradient transform: the product with the unpacked weight, so the input's path is traced.
    array wd = dequantize(w, scales, biases, group_size, bits, mode, global_scale);
    Dtype type = mode == QuantizationMode::affine ? promote_types(x.dtype(), scales.dtype()) : x.dtype();
    return astype(matmul(x, transpose ? swapaxes(wd, -1, -2) : wd), type);
  }
  const size_t rowsW = size_t(w.shape(-2));
  // E.g. w [..., 32, 16] at 4 bits holds 128 columns: transposed, K = 128 and N = 32; otherwise K
  // = 32 and N = 128.
  const size_t K = transpose ? packed.cols : rowsW, N = transpose ? rowsW : packed.cols;
  if (size_t(x.shape(-1)) != K)
    fail(op, "Inputs of shape " + detail::shape_string(x.shape()) + " do not match the packed weight of shape " +
                 detail::shape_string(w.shape()) + (transpose ? " (transposed)" : "") + ": the last axis must be " +
                 std::to_string(K) + ".");
  const Dtype outDtype = p.mode == cpu::QuantMode::affine ? promote_types(x.dtype(), scales.dtype()) : x.dtype();
  const FloatType outType = floatType(op, "The output", outDtype);
  const size_t es = cpu::floatTypeSize(xType), os = cpu::floatTypeSize(outType);

  // A 1-D input is one row (M = 1) and the row axis is left out of the output shape.
  const bool vector = x.ndim() == 1;
  const size_t M = vector ? 1 : size_t(x.shape(-2));
  const Shape xBatch = vector ? Shape{} : leading(x, 2), wBatch = leading(w, 2);
  const Shape batch = broadcastBatch(op, xBatch, wBatch);
  Shape outShape = batch;
  if (!vector) outShape.push_back(ShapeElem(M));
  outShape.push_back(ShapeElem(N));
  array out = array::empty(outShape, outDtype);
  // An empty output returns before any kernel call.
  if (out.size() == 0) return out;

  // Trailing batch axes over which w repeats fold into the rows of x.
  const size_t nb = batch.size();
  Shape wPadded(nb, 1);
  for (size_t i = 0; i < wBatch.size(); ++i) wPadded[nb - wBatch.size() + i] = wBatch[i];
  // outerAxes ends after the last batch axis where w is larger than 1, and only the size-1 axes
  // after it fold. E.g. batch [4, 3] with w batch [4, 1] gives outer 4 and fold 3, so each call
  // multiplies 3*M rows by one matrix; without w batch axes everything folds into one call.
  size_t outerAxes = nb;
  while (outerAxes > 0 && wPadded[outerAxes - 1] == 1) --outerAxes;
  size_t fold = 1, outer = 1;
  for (size_t i = 0; i < nb; ++i) (i < outerAxes ? outer : fold) *= size_t(batch[i]);

  Shape xFull = batch;
  xFull.push_back(ShapeElem(M));
  xFull.push_back(ShapeElem(K));
  // When x lacks some batch axes it is broadcast to the full [batch, M, K] shape, so each outer
  // block is one contiguous run of rows with leading dimension K; a 1-D x is first made [1, K].
  const bool xBroadcast = product(xBatch) != product(batch);
  const array xc = xBroadcast ? contiguous(broadcast_to(vector ? reshape(x, {1, ShapeElem(K)}) : x, xFull)) : contiguous(x);
  const uint8_t* xp = xc.data<uint8_t>();
  uint8_t* op_ = out.data<uint8_t>();

  // Decodes o over the outer axes from last to first and accumulates the index into w's own batch,
  // skipping broadcast size-1 axes. E.g. batch and w batch both [2, 3]: o = 4 gives indices (1, 1)
  // and wIndex 1 + 1*3 = 4.
  auto run = [&](size_t o) {
    // The w matrix of outer batch index o (w's own axes, size-1 axes broadcast).
    size_t rem = o, wIndex = 0, wStride = 1;
    for (size_t i = outerAxes; i-- > 0;) {
      const size_t idx = rem % size_t(batch[i]);
      rem /= size_t(batch[i]);
      if (wPadded[i] != 1) wIndex += idx * wStride;
      wStride *= size_t(wPadded[i]);
    }
    const size_t rows = fold * M;
    // Each outer block covers fold*M rows of both x and out, so its byte offsets are whole blocks
    // of K and N elements.
    cpu::quantizedMatmul(xp + o * rows * K * es, xType, rows, K, K, matrixAt(packed, wIndex), transpose,
                         op_ + o * rows * N * os, outType);
  };
  auto& pool = platform::WorkerPool::shared();
  // Blocks run in parallel only when there are at least as many as threads; otherwise they run in
  // turn and each quantizedMatmul uses the pool itself, running inline when nested inside
  // parallelFor.
  if (outer >= pool.threadCount()) {
    pool.parallelFor(outer, 1, [&](size_t b, size_t e) {
      for (size_t o = b; o < e; ++o) run(o);
    });
  } else {
    for (size_t o = 0; o < outer; ++o) run(o);
  }
  return out;
}

array gather_qmm(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                 const std::optional<array>& lhs_indices, const std::optional<array>& rhs_indices, bool transpose,
                 std::optional<int> group_size, std::optional<int> bits, QuantizationMode mode, bool, StreamOrDevice) {
  constexpr const char* op = "gather_qmm";
  const Params p = resolve(op, mode, group_size, bits);
  const FloatType xType = floatType(op, "The input", x.dtype());
  // No global scale is passed, so nvfp4 weights here run without one.
  const Packed packed = packedOperands(op, w, scales, biases, std::nullopt, p);
  if (x.ndim() < 2) fail(op, "The input must have at least 2 dimensions but has shape " + detail::shape_string(x.shape()) + ".");
  const size_t rowsW = size_t(w.shape(-2));
  const size_t K = transpose ? packed.cols : rowsW, N = transpose ? rowsW : packed.cols;
  if (size_t(x.shape(-1)) != K)
    fail(op, "Inputs of shape " + detail::shape_string(x.shape()) + " do not match the packed weight of shape " +
                 detail::shape_string(w.shape()) + (transpose ? " (transposed)" : "") + ": the last axis must be " +
                 std::to_string(K) + ".");
  const Dtype outDtype = p.mode == cpu::QuantMode::affine ? promote_types(x.dtype(), scales.dtype()) : x.dtype();
  const FloatType outType = floatType(op, "The output", outDtype);
  const size_t es = cpu::floatTypeSize(xType), os = cpu::floatTypeSize(outType);
  const size_t M = size_t(x.shape(-2));
  const Shape xBatch = leading(x, 2), wBatch = leading(w, 2);
  const size_t xCount = product(xBatch), wCount = product(wBatch);

  // Absent indices default to 0..count-1 in the operand's batch shape, pairing matrices
  // one-to-one; given ones must be a non-bool integer type and are widened to int64.
  auto indices = [&](const std::optional<array>& given, const Shape& batchShape, size_t count, const char* which) {
    if (!given) return reshape(astype(arange(int(count)), int64), batchShape);
    if (!is_integral(given->dtype()) || given->dtype() == bool_)
      fail(op, std::string("The ") + which + " indices must be integers but have type " +
                   std::string(dtype_to_string(given->dtype())) + ".");
    return astype(*given, int64);
  };
  const array lhs0 = indices(lhs_indices, xBatch, xCount, "left");
  const array rhs0 = indices(rhs_indices, wBatch, wCount, "right");
  // The two index arrays broadcast to the batch shape, and entry i multiplies input matrix li[i]
  // by weight matrix ri[i].
  const Shape batch = broadcastBatch(op, lhs0.shape(), rhs0.shape());
  const array lhs = contiguous(broadcast_to(lhs0, batch)), rhs = contiguous(broadcast_to(rhs0, batch));
  const size_t n = product(batch);
  const int64_t* li = lhs.data<int64_t>();
  const int64_t* ri = rhs.data<int64_t>();
  // Every index is checked before any work; negative indices are rejected rather than wrapped.
  for (size_t i = 0; i < n; ++i) {
    if (li[i] < 0 || size_t(li[i]) >= xCount)
      fail(op, "Left index " + std::to_string(li[i]) + " is out of range for " + std::to_string(xCount) + " input matrices.");
    if (ri[i] < 0 || size_t(ri[i]) >= wCount)
      fail(op, "Right index " + std::to_string(ri[i]) + " is out of range for " + std::to_string(wCount) + " weight matrices.");
  }
  // The recorded path dequantizes without a global scale, matching the kernel path.
  if (recording()) [[unlikely]] {
    // Under a gradient transform: the routed product with the unpacked weights, so the input's path is traced.
    array wd = dequantize(w, scales, biases, group_size, bits, mode);
    return astype(gather_mm(x, transpose ? swapaxes(wd, -1, -2) : wd, lhs, rhs), outDtype);
  }
  Shape outShape = batch;
  outShape.push_back(ShapeElem(M));
  outShape.push_back(ShapeElem(N));
  array out = array::empty(outShape, outDtype);
  if (out.size() == 0) return out;
  const array xc = contiguous(x);
  const uint8_t* xp = xc.data<uint8_t>();
  uint8_t* outp = out.data<uint8_t>();
  // Bytes of one input matrix and of one output matrix.
  const size_t xBytes = M * K * es, oBytes = M * N * os;

  // Entries grouped by weight matrix so that each matrix is read once per call:
  // a counting sort keeps the entries of one matrix in order.
  std::vector<size_t> start(wCount + 1, 0), order(n);
  // Counting sort on the weight index: counts, prefix sums, then placement in entry order. E.g. ri
  // = [1, 0, 1] gives start [0, 1, 3] and order [1, 0, 2], so matrix 1 owns entries 0 and 2.
  for (size_t i = 0; i < n; ++i) ++start[size_t(ri[i]) + 1];
  for (size_t e = 0; e < wCount; ++e) start[e + 1] += start[e];
  {
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) order[fill[size_t(ri[i])]++] = i;
  }
  std::vector<uint8_t> xBuffer, oBuffer;
  for (size_t e = 0; e < wCount; ++e) {
    const size_t b = start[e], count = start[e + 1] - b;
    if (count == 0) continue;
    const cpu::QuantMatrix m = matrixAt(packed, e);
    // Consecutive entries over consecutive inputs need no copies.
    bool direct = true;
    // When a matrix's entries are consecutive and read consecutive inputs, e.g. entries 4, 5, 6
    // with inputs 2, 3, 4, their x and out rows are each one contiguous run, so one call of
    // count*M rows works in place.
    for (size_t k = 1; k < count && direct; ++k)
      direct = order[b + k] == order[b] + k && li[order[b + k]] == li[order[b]] + int64_t(k);
    if (direct) {
      cpu::quantizedMatmul(xp + size_t(li[order[b]]) * xBytes, xType, count * M, K, K, m, transpose,
                           outp + order[b] * oBytes, outType);
      continue;
    }
    // Otherwise the routed inputs are gathered into a buffer, multiplied in one call, and the
    // results scattered back; both buffers are reused across matrices.
    xBuffer.resize(count * xBytes);
    oBuffer.resize(count * oBytes);
    for (size_t k = 0; k < count; ++k)
      std::memcpy(xBuffer.data() + k * xBytes, xp + size_t(li[order[b + k]]) * xBytes, xBytes);
    cpu::quantizedMatmul(xBuffer.data(), xType, count * M, K, K, m, transpose, oBuffer.data(), outType);
    for (size_t k = 0; k < count; ++k)
      std::memcpy(outp + order[b + k] * oBytes, oBuffer.data() + k * oBytes, oBytes);
  }
  return out;
}

}  // namespace mx
