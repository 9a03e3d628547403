/*
 * Implements array storage and construction. Data releases memory through a deleter or the
 * allocator; borrowed memory is kept alive by its owner reference. convert copies or casts
 * contiguous runs between dtypes through the dispatch macros. empty, the constructors and view
 * each build a Desc with size, strides and flags. Views share the base's Data, so the buffer lives
 * until the last array using it goes.
 */
#include "Platform/Array/array.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/dispatch.h"
#include "Platform/Array/Detail/layout.h"

namespace mx {

namespace detail {

Data::~Data() {
  // A deleter takes precedence over from_allocator. For borrowed memory neither is set, so nothing
  // is freed here; the owner reference is released with the member.
  if (deleter) {
    deleter(allocator::Buffer(ptr));
  } else if (from_allocator) {
    allocator::free(allocator::Buffer(ptr));
  }
}

namespace {

// Half types are widened to float so the casts in cast_one go through float.
template <class T>
struct Wide {
  using type = T;
};
template <>
struct Wide<float16_t> {
  using type = float;
};
template <>
struct Wide<bfloat16_t> {
  using type = float;
};

template <class To, class From>
inline To cast_one(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<From, complex64_t>) {
    // Complex to real keeps only the real part. Complex to bool tests the whole value, so 0+1i
    // gives true.
    if constexpr (std::is_same_v<To, bool>) return v != complex64_t(0);
    else return static_cast<To>(static_cast<typename Wide<To>::type>(v.real()));
  } else if constexpr (std::is_same_v<To, complex64_t>) {
    return complex64_t(static_cast<float>(static_cast<typename Wide<From>::type>(v)), 0.0f);
  } else if constexpr (std::is_same_v<To, bool>) {
    // The source is widened to float first for half types, then compared with zero.
    return static_cast<typename Wide<From>::type>(v) != 0;
  } else if constexpr (std::is_integral_v<To> && !std::is_same_v<From, bool> &&
                       !std::is_integral_v<From>) {
    // float -> int truncates toward zero; nan and out-of-range values saturate
    // instead of being undefined.
    double d = static_cast<double>(static_cast<typename Wide<From>::type>(v));
    // Nan gives 0 and out-of-range values clamp. Example: 3e9 into int32 gives 2147483647, and
    // -2.7 gives -2 (truncation).
    if (d != d) return To(0);
    if (d <= static_cast<double>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (d >= static_cast<double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(d);
  } else {
    return static_cast<To>(static_cast<typename Wide<From>::type>(v));
  }
}

template <class From, class To>
void convert_typed(const From* src, To* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = cast_one<To>(src[i]);
}

template <class From>
void convert_from(const From* src, void* dst, Dtype dst_type, size_t n) {
  // The nested dispatches instantiate one convert_typed loop per (From, To) pair.
  MX_DISPATCH_ALL(dst_type, To, convert_typed(src, static_cast<To*>(dst), n));
}

}  // namespace

void convert(const void* src, Dtype src_type, void* dst, Dtype dst_type, size_t n) {
  if (n == 0) return;  // an empty source may have no data pointer at all
  if (src_type == dst_type) {
    // Equal dtypes are copied bytewise with no per-element cast.
    std::memcpy(dst, src, n * src_type.size());
    return;
  }
  MX_DISPATCH_ALL(src_type, From, convert_from(static_cast<const From*>(src), dst, dst_type, n));
}

}  // namespace detail

size_t shape_size(const Shape& shape) {
  size_t n = 1;
  for (auto d : shape) {
    if (d < 0) throw std::invalid_argument("[array] Shape sizes must be non-negative, got " + std::to_string(d) + ".");
    // The bound is tested before multiplying, so n stays at most a quarter of SIZE_MAX and never
    // wraps. A zero dimension skips the test and makes n 0.
    if (d != 0 && n > std::numeric_limits<size_t>::max() / 4 / static_cast<size_t>(d)) {
      throw std::invalid_argument("[array] Shape has too many elements.");
    }
    n *= static_cast<size_t>(d);
  }
  return n;
}

Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size(), 0);
  int64_t acc = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    // Strides are built from the last axis outward: shape (2,3,4) gives (12,4,1).
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

void array::check_count(size_t n, const Shape& shape) {
  if (n != shape_size(shape)) {
    throw std::invalid_argument("[array] Data size " + std::to_string(n) + " does not match the shape " +
                                detail::shape_string(shape) + ".");
  }
}

void array::check_item() const {
  if (!desc_) throw std::invalid_argument("[item] The array is empty (no value).");
  if (size() != 1) {
    throw std::invalid_argument("[item] Only arrays of one element can be read as a scalar, got shape " +
                                detail::shape_string(shape()) + ".");
  }
}

void array::init_from(const void* src, Dtype src_type, Shape shape, Dtype dtype) {
  *this = empty(std::move(shape), dtype);
  // A zero-element shape skips convert, so src is never read.
  if (size()) detail::convert(src, src_type, desc_->data->ptr, dtype, size());
}

array array::empty(Shape shape, Dtype dtype) {
  array a;
  a.desc_ = std::make_shared<Desc>();
  Desc& d = *a.desc_;
  d.size = shape_size(shape);
  d.strides = row_major_strides(shape);
  d.flags = detail::compute_flags(shape, d.strides);
  d.shape = std::move(shape);
  d.dtype = dtype;
  d.data = std::make_shared<detail::Data>();
  size_t nbytes = d.size * dtype.size();
  d.data->ptr = allocator::malloc(nbytes).raw_ptr();
  d.data->nbytes = nbytes;
  d.data->from_allocator = true;
  return a;
}

// from_allocator stays false, so Data's destructor releases the buffer only through the given
// deleter.
array::array(allocator::Buffer data, Shape shape, Dtype dtype, Deleter deleter) {
  desc_ = std::make_shared<Desc>();
  Desc& d = *desc_;
  d.size = shape_size(shape);
  d.strides = row_major_strides(shape);
  d.flags = detail::compute_flags(shape, d.strides);
  d.shape = std::move(shape);
  d.dtype = dtype;
  d.data = std::make_shared<detail::Data>();
  d.data->ptr = data.raw_ptr();
  d.data->nbytes = d.size * dtype.size();
  d.data->deleter = std::move(deleter);
}

// Neither deleter nor from_allocator is set; the memory stays valid for as long as owner is held
// by this Data.
array::array(void* data, Shape shape, Dtype dtype, std::shared_ptr<const void> owner) {
  desc_ = std::make_shared<Desc>();
  Desc& d = *desc_;
  d.size = shape_size(shape);
  d.strides = row_major_strides(shape);
  d.flags = detail::compute_flags(shape, d.strides);
  d.shape = std::move(shape);
  d.dtype = dtype;
  d.data = std::make_shared<detail::Data>();
  d.data->ptr = data;
  d.data->nbytes = d.size * dtype.size();
  d.data->owner = std::move(owner);
}

array array::view(const array& base, Shape shape, Strides strides, int64_t offset) {
  return view(base, std::move(shape), std::move(strides), offset, base.dtype());
}

// Shape, strides and offset are stored as given and the flags are recomputed from them. The Data
// is shared with base rather than copied, and weak stays false.
array array::view(const array& base, Shape shape, Strides strides, int64_t offset, Dtype dtype) {
  array a;
  a.desc_ = std::make_shared<Desc>();
  Desc& d = *a.desc_;
  d.size = shape_size(shape);
  d.flags = detail::compute_flags(shape, strides);
  d.shape = std::move(shape);
  d.strides = std::move(strides);
  d.offset = offset;
  d.dtype = dtype;
  d.data = base.desc_->data;
  return a;
}

ShapeElem array::shape(int dim) const {
  int n = ndim();
  // Negative dims count from the end: -1 on a 3-d array reads axis 2.
  int ax = dim < 0 ? dim + n : dim;
  if (ax < 0 || ax >= n) {
    throw std::invalid_argument("[shape] Axis " + std::to_string(dim) + " is out of range for an array with " +
                                std::to_string(n) + " dimensions.");
  }
  return desc_->shape[ax];
}

int64_t array::strides(int dim) const {
  int n = ndim();
  int ax = dim < 0 ? dim + n : dim;
  if (ax < 0 || ax >= n) {
    throw std::invalid_argument("[strides] Axis " + std::to_string(dim) + " is out of range for an array with " +
                                std::to_string(n) + " dimensions.");
  }
  return desc_->strides[ax];
}

}  // namespace mx
