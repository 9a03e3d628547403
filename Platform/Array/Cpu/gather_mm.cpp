// Expert-routed matrix products: entry i multiplies a's matrix lhs[i] with b's
// matrix rhs[i]. Entries are grouped by right matrix, so each one is read once
// per call and multiplied with all its rows in one product.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/FastKernels.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace mx {
namespace {

constexpr const char* kOp = "gather_mm";

[[noreturn]] void fail(const std::string& message) {
  throw std::invalid_argument(std::string("[") + kOp + "] " + message);
}

Shape leadingAxes(const array& a) { return Shape(a.shape().begin(), a.shape().end() - 2); }

size_t count(const Shape& s) {
  size_t n = 1;
  for (auto d : s) n *= size_t(d);
  return n;
}

Shape broadcastIndexShapes(const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const ShapeElem x = i + a.size() >= n ? a[i + a.size() - n] : 1;
    const ShapeElem y = i + b.size() >= n ? b[i + b.size() - n] : 1;
    if (x != y && x != 1 && y != 1)
      fail("Index shapes " + detail::shape_string(a) + " and " + detail::shape_string(b) + " do not broadcast.");
    out[i] = x == 1 ? y : x;
  }
  return out;
}

array indexArray(const std::optional<array>& given, const Shape& batch, size_t matrices, const char* which) {
  if (!given) return reshape(astype(arange(int(matrices)), int64), batch);
  if (!given->valid()) fail(std::string("The ") + which + " indices are an empty array handle.");
  if (!is_integral(given->dtype()) || given->dtype() == bool_)
    fail(std::string("The ") + which + " indices must be integers but have type " +
         std::string(dtype_to_string(given->dtype())) + ".");
  return astype(*given, int64);
}

// Rows of x at most this many take the direct product below.
constexpr size_t kDirectRows = 8;

// A few rows (decode) against one float16/bfloat16 matrix: widening the whole
// matrix for BLAS would read and write it again in float32, so the rows are
// multiplied against it in place, split over its columns.
// x: [R, K] float32, b: [K, N] view (K or N contiguous), out: [R, N] float32.
bool directHalfProduct(const float* x, size_t R, size_t K, const array& b, float* out) {
  if (R > kDirectRows || (b.dtype() != float16 && b.dtype() != bfloat16)) return false;
  const size_t N = size_t(b.shape(-1));
  const int64_t sk = b.strides(-2), sn = b.strides(-1);
  const cpu::FastType type = b.dtype() == float16 ? cpu::FastType::float16 : cpu::FastType::bfloat16;
  const cpu::FastKernels& kt = cpu::fastKernels();
  const uint8_t* bp = b.data<uint8_t>();
  auto& pool = platform::WorkerPool::shared();
  if (sk == 1 && sn >= int64_t(K)) {
    // Stored [N, K] (a transposed weight): one dot product per column.
    pool.parallelFor(N, 64, [&](size_t n0, size_t n1) {
      kt.scores(x, K, R, bp + int64_t(n0) * sn * 2, type, sn, n1 - n0, K, out + n0, N);
    });
    return true;
  }
  if (sn == 1 && sk >= int64_t(N)) {
    // Stored [K, N]: rows of b accumulate into column blocks of out.
    pool.parallelFor(N, 64, [&](size_t n0, size_t n1) {
      for (size_t r = 0; r < R; ++r) std::fill(out + r * N + n0, out + r * N + n1, 0.0f);
      kt.accumulate(x, K, R, bp + n0 * 2, type, sk, K, n1 - n0, out + n0, N);
    });
    return true;
  }
  return false;
}

}  // namespace

array gather_mm(const array& a, const array& b, const std::optional<array>& lhs_indices,
                const std::optional<array>& rhs_indices, bool /*sorted_indices*/, StreamOrDevice) {
  detail::OpGuard guard;
  if (!a.valid() || !b.valid()) fail("Received an empty array handle.");
  if (a.ndim() < 2 || b.ndim() < 2)
    fail("Both operands need at least 2 dimensions but have shapes " + detail::shape_string(a.shape()) + " and " +
         detail::shape_string(b.shape()) + ".");
  const Dtype dt = promote_types(a.dtype(), b.dtype());
  if (!is_floating_point(dt))
    fail("Only real floating point types are supported but " + std::string(dtype_to_string(a.dtype())) + " and " +
         std::string(dtype_to_string(b.dtype())) + " were provided.");
  const size_t M = size_t(a.shape(-2)), K = size_t(a.shape(-1)), N = size_t(b.shape(-1));
  if (size_t(b.shape(-2)) != K)
    fail("The last axis of " + detail::shape_string(a.shape()) + " must match the second to last axis of " +
         detail::shape_string(b.shape()) + ".");
  const Shape aBatch = leadingAxes(a), bBatch = leadingAxes(b);
  const size_t aCount = count(aBatch), bCount = count(bBatch);
  const array lhs0 = indexArray(lhs_indices, aBatch, aCount, "left");
  const array rhs0 = indexArray(rhs_indices, bBatch, bCount, "right");
  const Shape batch = broadcastIndexShapes(lhs0.shape(), rhs0.shape());
  const array lhs = contiguous(broadcast_to(lhs0, batch)), rhs = contiguous(broadcast_to(rhs0, batch));
  const size_t n = count(batch);
  const int64_t* li = lhs.data<int64_t>();
  const int64_t* ri = rhs.data<int64_t>();
  for (size_t i = 0; i < n; ++i) {
    if (li[i] < 0 || size_t(li[i]) >= aCount)
      fail("Left index " + std::to_string(li[i]) + " is out of range for " + std::to_string(aCount) + " matrices.");
    if (ri[i] < 0 || size_t(ri[i]) >= bCount)
      fail("Right index " + std::to_string(ri[i]) + " is out of range for " + std::to_string(bCount) + " matrices.");
  }
  Shape outShape = batch;
  outShape.push_back(ShapeElem(M));
  outShape.push_back(ShapeElem(N));
  array out = array::empty(outShape, dt);
  if (out.size() == 0) {
    record(kOp, {&a, &b, &lhs, &rhs}, out);
    return out;
  }

  // a's matrices as one dense stack in the result type; b stays where it is
  // (expert weights are large) and is addressed through its own strides.
  const array ac = contiguous(astype(a, dt));
  const size_t es = dt.size(), aBytes = M * K * es, oBytes = M * N * es;
  const uint8_t* ap = ac.data<uint8_t>();
  uint8_t* op = out.data<uint8_t>();
  const Shape bMatrix{ShapeElem(K), ShapeElem(N)};
  const Strides bMatrixStrides{b.strides(-2), b.strides(-1)};
  auto bMatrixAt = [&](size_t e) {
    int64_t offset = b.offset();
    for (size_t d = bBatch.size(); d-- > 0;) {
      offset += int64_t(e % size_t(bBatch[d])) * b.strides()[d];
      e /= size_t(bBatch[d]);
    }
    return array::view(b, bMatrix, bMatrixStrides, offset);
  };

  // Counting sort by right matrix keeps each matrix's entries in order.
  std::vector<size_t> start(bCount + 1, 0), order(n);
  for (size_t i = 0; i < n; ++i) ++start[size_t(ri[i]) + 1];
  for (size_t e = 0; e < bCount; ++e) start[e + 1] += start[e];
  {
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) order[fill[size_t(ri[i])]++] = i;
  }
  std::vector<float> xf, of;
  for (size_t e = 0; e < bCount; ++e) {
    const size_t first = start[e], rows = start[e + 1] - first;
    if (rows == 0) continue;
    const array be = bMatrixAt(e);
    if (rows * M <= kDirectRows && be.dtype() == dt && (dt == float16 || dt == bfloat16)) {
      const cpu::FastType type = dt == float16 ? cpu::FastType::float16 : cpu::FastType::bfloat16;
      xf.resize(rows * M * K);
      of.resize(rows * M * N);
      for (size_t k = 0; k < rows; ++k)
        cpu::fastKernels().toFloat(ap + size_t(li[order[first + k]]) * aBytes, type, M * K, xf.data() + k * M * K);
      if (directHalfProduct(xf.data(), rows * M, K, be, of.data())) {
        for (size_t k = 0; k < rows; ++k)
          cpu::fastKernels().fromFloat(of.data() + k * M * N, M * N, op + order[first + k] * oBytes, type);
        continue;
      }
    }
    array xe = array::empty({ShapeElem(rows * M), ShapeElem(K)}, dt);
    for (size_t k = 0; k < rows; ++k)
      std::memcpy(xe.data<uint8_t>() + k * aBytes, ap + size_t(li[order[first + k]]) * aBytes, aBytes);
    const array ye = contiguous(matmul(xe, be));
    const uint8_t* yp = ye.data<uint8_t>();
    for (size_t k = 0; k < rows; ++k) std::memcpy(op + order[first + k] * oBytes, yp + k * oBytes, oBytes);
  }
  record(kOp, {&a, &b, &lhs, &rhs}, out);
  return out;
}

}  // namespace mx
