// Matrix products through the shared BLAS entry (Cpu/Blas.h). float16/bfloat16 operands are widened to
// float32 in blocks of the right-hand matrix, so no whole second copy is made.

#include <bit>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/Blas.h"
#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace {

using detail::shape_string;

// How BLAS reads the last two dims of an operand: trans=false means
// row-major with leading dimension ld, trans=true column-major.
struct Layout {
  // False when the strides fit neither layout, so the caller must copy the operand to a contiguous
  // buffer before using it.
  bool ok;
  bool trans;
  int64_t ld;
};

// Classifies a rows x cols view by its strides: row-major needs unit column stride and a row
// stride of at least cols, column-major the mirror case, and a size-1 dimension makes its own
// stride irrelevant. Example: a 3x4 slice of a 3x10 row-major array (s_row 10, s_col 1) gives
// {true, false, 10}. The transpose of a 4x3 row-major array (s_row 1, s_col 3) gives {true, true,
// 3}. A broadcast row (s_row 0, rows 3) fits neither and gives ok false.
Layout blas_layout(int64_t rows, int64_t cols, int64_t s_row, int64_t s_col) {
  if ((s_col == 1 || cols == 1) && (s_row >= cols || rows == 1)) {
    // ld is never below cols (or 1), as BLAS requires; a single row has no meaningful row stride,
    // so cols is used.
    return {true, false, std::max<int64_t>(rows == 1 ? cols : s_row, std::max<int64_t>(cols, 1))};
  }
  if ((s_row == 1 || rows == 1) && (s_col >= rows || cols == 1)) {
    // Same rule for column-major storage, where ld is the column stride and must be at least rows.
    return {true, true, std::max<int64_t>(cols == 1 ? rows : s_col, std::max<int64_t>(rows, 1))};
  }
  return {false, false, 0};
}

// Widens columns [n0, n0 + nb) of a K x N half matrix (layout lb) to a
// row-major float K x nb block.
template <class H>
void widen_block(const H* B, const Layout& lb, int K, int n0, int nb, float* out) {
  // The K rows of the block are split across parallel_for ranges. Each range writes disjoint rows
  // of out, so no synchronisation is needed.
  detail::parallel_for(static_cast<size_t>(K), nb, [&](size_t kb, size_t ke) {
    for (size_t k = kb; k < ke; ++k) {
      float* o = out + k * nb;
      if (!lb.trans) {
        // Row-major: row k starts at k * ld, and the block begins n0 columns into it.
        const H* row = B + k * lb.ld + n0;
        for (int j = 0; j < nb; ++j) o[j] = static_cast<float>(row[j]);
      } else {
        // Column-major: column n0 + j starts at (n0 + j) * ld, and element k lies k entries into
        // that column.
        const H* col = B + k + static_cast<int64_t>(n0) * lb.ld;
        for (int j = 0; j < nb; ++j) o[j] = static_cast<float>(col[j * lb.ld]);
      }
    }
  });
}

// One matrix product C[M, N] = alpha * A @ B + beta * C on operands already in
// BLAS layouts; T is the storage type, C float32 storage for half types.
template <class T>
void product(const T* A, Layout la, const T* B, Layout lb, int M, int N, int K, float alpha, float beta, float* C32,
             T* C, int ldc) {
  // float and double go straight to gemm, which reads and writes C in place with beta.
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    (void)C32;
    cpu::gemm(la.trans, lb.trans, M, N, K, static_cast<T>(alpha), A, la.ld, B, lb.ld, static_cast<T>(beta), C, ldc);
  } else {
    // A widened whole (activations are small next to weights); B in blocks.
    std::vector<float> a32(static_cast<size_t>(M) * K);
    // A is copied into a dense row-major M x K float buffer whatever its layout, so gemm below is
    // always called untransposed with ld K.
    for (int m = 0; m < M; ++m)
      for (int k = 0; k < K; ++k) {
        const T* p = la.trans ? A + m + static_cast<int64_t>(k) * la.ld : A + static_cast<int64_t>(m) * la.ld + k;
        a32[static_cast<size_t>(m) * K + k] = static_cast<float>(*p);
      }
    // Block width is about 2^20 floats of B (4 MiB), at least 64 columns and at most N. Example: K
    // = 4096 gives 256 columns; K = 100000 gives 64.
    int nb = std::min(N, std::max(64, (1 << 20) / std::max(K, 1)));
    std::vector<float> b32(static_cast<size_t>(K) * nb);
    for (int n0 = 0; n0 < N; n0 += nb) {
      // The last block is narrower when N is not a multiple of nb.
      int w = std::min(nb, N - n0);
      widen_block(B, lb, K, n0, w, b32.data());
      // Each block writes columns [n0, n0 + w) of C32 with the caller's ldc. The blocks tile C
      // exactly once, so beta scales each output element once.
      cpu::gemm(false, false, M, w, K, alpha, a32.data(), K, b32.data(), w, beta, C32 + n0, ldc);
    }
    (void)C;
  }
}

// Validates and promotes the operands, then writes into a float32/float64 accumulator `out`, which
// holds c (broadcast) or is uninitialised when there is no c. It runs one gemm per batch entry, or
// a single gemm for a shared B. finish casts the result back to the promoted type and removes the
// dimensions added for 1-D operands.
array matmul_impl(const array& a_in, const array& b_in, const array* c_in, float alpha, float beta) {
  detail::OpGuard guard;
  if (!a_in.valid() || !b_in.valid()) throw std::invalid_argument("[matmul] Received an empty array handle.");
  if (a_in.ndim() == 0 || b_in.ndim() == 0) {
    throw std::invalid_argument("[matmul] Got 0 dimension input. Inputs must have at least one dimension.");
  }
  Dtype dt = promote_types(a_in.dtype(), b_in.dtype());
  if (!is_floating_point(dt)) {
    throw std::invalid_argument("[matmul] Only real floating point types are supported but " +
                                std::string(dtype_to_string(a_in.dtype())) + " and " +
                                std::string(dtype_to_string(b_in.dtype())) + " were provided.");
  }
  // A 1-D a becomes a 1 x K row and a 1-D b a K x 1 column; finish squeezes these dimensions
  // again.
  array a = a_in.ndim() == 1 ? reshape(a_in, {1, a_in.shape(0)}) : a_in;
  array b = b_in.ndim() == 1 ? reshape(b_in, {b_in.shape(0), 1}) : b_in;
  if (a.shape(-1) != b.shape(-2)) {
    throw std::invalid_argument("[matmul] Last dimension of first input with shape " + shape_string(a_in.shape()) +
                                " must match second to last dimension of second input with shape " +
                                shape_string(b_in.shape()) + ".");
  }
  a = astype(a, dt);
  b = astype(b, dt);
  int M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  // The batch shape is the broadcast of both operands' leading dimensions, e.g. [2, 1] and [3]
  // give [2, 3].
  Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  Shape batch = broadcast_shapes(ba, bb);
  Shape out_shape = batch;
  out_shape.push_back(M);
  out_shape.push_back(N);
  // float16 and bfloat16 accumulate in float32, which is why product's half path writes into a
  // float C32.
  Dtype acc = dt == float64 ? float64 : float32;
  array out;
  if (c_in) {
    // c is broadcast to the output shape and made contiguous in the accumulator type, because gemm
    // updates out in place using beta.
    out = contiguous(astype(broadcast_to(*c_in, out_shape), acc));
    // If these conversions returned c's own buffer, the in-place gemm would overwrite the caller's
    // c, so a private copy is taken.
    if (out.buffer_ptr() == c_in->buffer_ptr()) out = detail::copy_contiguous(out);
  } else {
    out = array::empty(out_shape, acc);
    // With beta 0, BLAS does not read C, so the uninitialised contents of empty() never reach the
    // result.
    beta = 0.0f;
  }
  // Every way out gives the shape of 1-D operands back and records the product,
  // so an empty or K == 0 product still carries the gradient to c.
  auto finish = [&](const array& acc_out) {
    array result = astype(acc_out, dt);
    // Both 1-D gives a scalar; one 1-D operand drops the row or column dimension that was added
    // for it.
    if (a_in.ndim() == 1 && b_in.ndim() == 1) result = reshape(result, {});
    else if (a_in.ndim() == 1) result = squeeze(result, -2);
    else if (b_in.ndim() == 1) result = squeeze(result, -1);
    if (recording()) [[unlikely]] {
      if (c_in) {
        // alpha and beta as float bit patterns.
        record("addmm", {c_in, &a_in, &b_in}, result,
               std::vector<int64_t>{std::bit_cast<int32_t>(alpha), std::bit_cast<int32_t>(beta)});
      } else {
        record("matmul", {&a_in, &b_in}, result);
      }
    }
    return result;
  };
  if (out.size() == 0) return finish(out);
  // A product over K = 0 sums nothing, so the result is just beta * c, or zeros without c.
  if (K == 0) return finish(c_in ? multiply(out, array(beta, acc)) : zeros(out_shape, acc));
  Shape sa = batch, sb = batch;
  sa.push_back(M);
  sa.push_back(K);
  sb.push_back(K);
  sb.push_back(N);
  // Broadcasting both operands to the full batch shape gives broadcast batch dims stride 0, so
  // batch_offset handles them like any other dim.
  a = broadcast_to(a, sa);
  b = broadcast_to(b, sb);
  Layout la = blas_layout(M, K, a.strides(-2), a.strides(-1));
  Layout lb = blas_layout(K, N, b.strides(-2), b.strides(-1));
  if (!la.ok) {
    // After the copy the matrix is row-contiguous, so the second blas_layout call takes the
    // row-major branch.
    a = detail::copy_contiguous(a);
    la = blas_layout(M, K, a.strides(-2), a.strides(-1));
  }
  if (!lb.ok) {
    b = detail::copy_contiguous(b);
    lb = blas_layout(K, N, b.strides(-2), b.strides(-1));
  }
  size_t nbatch = shape_size(batch);
  // A shared right-hand matrix and a row-major stack of left ones make one product.
  bool b_shared = true;
  for (size_t i = 0; i < batch.size(); ++i)
    if (b.strides()[i] != 0 && batch[i] != 1) b_shared = false;
  // A is stacked when its rows are dense (ld K) and each batch stride equals the size of
  // everything after it. Then all nbatch * M rows form one (nbatch*M) x K matrix. Example: batch
  // [2, 3], M 4, K 5 expects stride 20 for dim 1, then 60 for dim 0.
  bool a_stacked = !la.trans && la.ld == K;
  int64_t expect = static_cast<int64_t>(M) * K;
  for (int i = static_cast<int>(batch.size()) - 1; a_stacked && i >= 0; --i) {
    // Size-1 dims are never stepped over, so their stride is irrelevant.
    if (batch[i] != 1 && a.strides()[i] != expect) a_stacked = false;
    expect *= batch[i];
  }
  Strides a_bs(a.strides().begin(), a.strides().end() - 2), b_bs(b.strides().begin(), b.strides().end() - 2);
  // Unravels the flat batch index i in row-major order (last dim fastest) and dots it with the
  // strides. Example: batch [2, 3], i = 4 gives indices (1, 1), offset st[0] + st[1].
  auto batch_offset = [&](size_t i, const Strides& st) {
    int64_t off = 0;
    for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
      off += static_cast<int64_t>(i % batch[d]) * st[d];
      i /= batch[d];
    }
    return off;
  };
  MX_DISPATCH_FLOAT(dt, T, "matmul", {
    using Acc = std::conditional_t<std::is_same_v<T, double>, double, float>;
    Acc* o = out.data<Acc>();
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    if (b_shared && a_stacked && nbatch > 1) {
      // The stacked A is treated as one row-major matrix with ld K. Since out is contiguous, the
      // (nbatch*M) x N result with ldc N lands exactly where the per-batch results would.
      Layout lab{true, false, K};
      // Both pointers are the same `out` buffer. Half types use the float* view (Acc is float) and
      // float/double use the T* view; product picks the one that matches T.
      product<T>(pa, lab, pb, lb, static_cast<int>(nbatch * M), N, K, alpha, beta, reinterpret_cast<float*>(o),
                 reinterpret_cast<T*>(o), N);
    } else {
      auto products = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          // Batch entry i owns the contiguous M x N slab starting at i * M * N of out.
          product<T>(pa + batch_offset(i, a_bs), la, pb + batch_offset(i, b_bs), lb, M, N, K, alpha, beta,
                     reinterpret_cast<float*>(o + i * M * N), reinterpret_cast<T*>(o + i * M * N), N);
        }
      };
      // Many or small products go one per task; a few large ones split in tiles each.
      const size_t work = static_cast<size_t>(M) * N * K;
      // Parallelism goes over the batch when there are at least as many products as workers or
      // each is under 2^18 multiply-adds. Otherwise the products run in order and any splitting
      // happens inside gemm and widen_block.
      if (nbatch > 1 && (nbatch >= platform::WorkerPool::shared().threadCount() || work < (size_t(1) << 18)))
        detail::parallel_for(nbatch, work, products);
      else products(0, nbatch);
    }
  });
  return finish(out);
}

}  // namespace

// No c, so matmul_impl ignores beta and leaves out uninitialised.
array matmul(const array& a, const array& b, StreamOrDevice) { return matmul_impl(a, b, nullptr, 1.0f, 0.0f); }

array addmm(array c, array a, array b, const float& alpha, const float& beta, StreamOrDevice) {
  // addmm takes no 1-D operands, so its output always has the broadcast shape of c's target.
  if (a.ndim() < 2 || b.ndim() < 2) {
    throw std::invalid_argument("[addmm] Inputs must have at least two dimensions.");
  }
  return matmul_impl(a, b, &c, alpha, beta);
}

// Contracts the last axis of a with the last axis of b, with output shape a.shape[:-1] +
// b.shape[:-1]. Example: a [2, 3, 4] and b [5, 4] become [6, 4] @ [4, 5] = [6, 5], reshaped to [2,
// 3, 5]. A 0-d operand reduces to an elementwise multiply.
array inner(const array& a, const array& b, StreamOrDevice s) {
  if (a.ndim() == 0 || b.ndim() == 0) return multiply(a, b, s);
  if (a.shape(-1) != b.shape(-1)) {
    throw std::invalid_argument("[inner] Last dimensions " + shape_string(a.shape()) + " and " +
                                shape_string(b.shape()) + " differ.");
  }
  Shape shape(a.shape().begin(), a.shape().end() - 1);
  for (int i = 0; i + 1 < b.ndim(); ++i) shape.push_back(b.shape()[i]);
  array prod = matmul(reshape(a, {-1, a.shape(-1)}, s), transpose(reshape(b, {-1, b.shape(-1)}, s), s), s);
  return reshape(prod, shape, s);
}

array outer(const array& a, const array& b, StreamOrDevice s) {
  // Both operands are flattened, then a column times a row broadcasts to every pairwise product,
  // e.g. 3 and 4 elements give [3, 4].
  return multiply(reshape(a, {-1, 1}, s), reshape(b, {1, -1}, s), s);
}

// Contracts the last `axis` dims of a with the first `axis` dims of b by flattening them into one
// length-k dimension and calling matmul. Example: a [2, 3, 4], b [3, 4, 5], axis 2 gives k 12, [2,
// 12] @ [12, 5], output [2, 5]. axis 0 gives k 1, an outer product shaped a.shape + b.shape.
array tensordot(const array& a, const array& b, int axis, StreamOrDevice s) {
  if (axis < 0 || axis > a.ndim() || axis > b.ndim()) {
    throw std::invalid_argument("[tensordot] Invalid number of contracted axes " + std::to_string(axis) + ".");
  }
  int64_t k = 1;
  for (int i = 0; i < axis; ++i) {
    int da = a.shape()[a.ndim() - axis + i], db = b.shape()[i];
    if (da != db) {
      throw std::invalid_argument("[tensordot] Contracted dimensions of " + shape_string(a.shape()) + " and " +
                                  shape_string(b.shape()) + " differ.");
    }
    k *= da;
  }
  Shape out(a.shape().begin(), a.shape().end() - axis);
  for (int i = axis; i < b.ndim(); ++i) out.push_back(b.shape()[i]);
  array a2 = reshape(a, {-1, static_cast<ShapeElem>(k)}, s);
  array b2 = reshape(b, {static_cast<ShapeElem>(k), -1}, s);
  return reshape(matmul(a2, b2, s), out, s);
}

}  // namespace mx
