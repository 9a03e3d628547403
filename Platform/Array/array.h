#pragma once
// The n-dimensional array: a shape, element strides and an offset into a
// reference-counted buffer. Views (slices, transposes, broadcasts, most
// reshapes) share the buffer; ops compute eagerly and return new arrays.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include "Platform/Array/dtype.h"
#include "Platform/Array/memory.h"
#include "Platform/Array/small_vector.h"

namespace mx {

using ShapeElem = int32_t;
using Shape = SmallVector<ShapeElem, 8>;
using Strides = SmallVector<int64_t, 8>;

class array;

namespace detail {

// Memory behind one or more arrays: allocator-owned, or borrowed from an
// owner (a memory-mapped file) that is released with the last array using it.
struct Data {
  void* ptr = nullptr;
  size_t nbytes = 0;
  std::function<void(allocator::Buffer)> deleter;  // set for allocator buffers given with a deleter
  std::shared_ptr<const void> owner;
  bool from_allocator = false;
  Data() = default;
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  ~Data();
};

// Converts `n` contiguous elements between types (float->int truncates,
// to float16/bfloat16 rounds to nearest even).
void convert(const void* src, Dtype src_type, void* dst, Dtype dst_type, size_t n);

}  // namespace detail

class array {
 public:
  struct Flags {
    bool contiguous = true;      // the elements fill a dense block in some order
    bool row_contiguous = true;  // row-major, no gaps
    bool col_contiguous = true;  // column-major, no gaps
  };
  using Deleter = std::function<void(allocator::Buffer)>;

  // An empty handle; most ops refuse it. Lets arrays live in optionals and containers.
  array() = default;

  // A 0-d array from a scalar. Without a dtype the scalar is "weak": in a
  // binary op it takes the other array's type when that type can hold its kind.
  template <class T, class = std::enable_if_t<std::is_arithmetic_v<T> || std::is_same_v<T, float16_t> ||
                                              std::is_same_v<T, bfloat16_t> || std::is_same_v<T, complex64_t>>>
  array(T value) {
    init_from(&value, dtype_of<scalar_t<T>>, {}, dtype_of<scalar_t<T>>);
    set_weak(true);
  }
  template <class T, class = std::enable_if_t<std::is_arithmetic_v<T> || std::is_same_v<T, float16_t> ||
                                              std::is_same_v<T, bfloat16_t> || std::is_same_v<T, complex64_t>>>
  array(T value, Dtype dtype) {
    init_from(&value, dtype_of<scalar_t<T>>, {}, dtype);
  }

  // 1-d from a list; shaped from a list; shaped from a host buffer (copied).
  template <class T>
  array(std::initializer_list<T> data) {
    init_from(data.begin(), dtype_of<scalar_t<T>>, Shape{static_cast<ShapeElem>(data.size())},
              dtype_of<scalar_t<T>>);
  }
  template <class T>
  array(std::initializer_list<T> data, Shape shape) {
    check_count(data.size(), shape);
    init_from(data.begin(), dtype_of<scalar_t<T>>, std::move(shape), dtype_of<scalar_t<T>>);
  }
  template <class T>
  array(std::initializer_list<T> data, Shape shape, Dtype dtype) {
    check_count(data.size(), shape);
    init_from(data.begin(), dtype_of<scalar_t<T>>, std::move(shape), dtype);
  }
  template <class T>
  array(const T* data, Shape shape, Dtype dtype = dtype_of<scalar_t<T>>) {
    init_from(data, dtype_of<scalar_t<T>>, std::move(shape), dtype);
  }
  template <class T>
  array(const std::vector<T>& data, Shape shape, Dtype dtype = dtype_of<scalar_t<T>>) {
    check_count(data.size(), shape);
    init_from(data.data(), dtype_of<scalar_t<T>>, std::move(shape), dtype);
  }

  // Takes an allocator buffer without copying; `deleter` releases it.
  array(allocator::Buffer data, Shape shape, Dtype dtype, Deleter deleter = allocator::free);
  // Wraps memory kept alive by `owner` (a mapped file) without copying.
  array(void* data, Shape shape, Dtype dtype, std::shared_ptr<const void> owner);

  // Uninitialised row-contiguous storage (for op implementations).
  static array empty(Shape shape, Dtype dtype);
  // A view of `base`'s buffer with its own layout (offset in elements).
  static array view(const array& base, Shape shape, Strides strides, int64_t offset);
  static array view(const array& base, Shape shape, Strides strides, int64_t offset, Dtype dtype);

  bool valid() const { return desc_ != nullptr; }
  Dtype dtype() const { return desc_->dtype; }
  const Shape& shape() const { return desc_->shape; }
  // Size of one axis; negative axes count from the end.
  ShapeElem shape(int dim) const;
  ShapeElem dim(int dim) const { return shape(dim); }
  const Strides& strides() const { return desc_->strides; }
  int64_t strides(int dim) const;
  int ndim() const { return static_cast<int>(desc_->shape.size()); }
  size_t size() const { return desc_->size; }
  size_t itemsize() const { return desc_->dtype.size(); }
  size_t nbytes() const { return desc_->size * desc_->dtype.size(); }
  int64_t offset() const { return desc_->offset; }
  const Flags& flags() const { return desc_->flags; }
  bool is_weak() const { return desc_->weak; }
  void set_weak(bool weak) { desc_->weak = weak; }

  // Element pointer at the array's offset.
  template <class T>
  T* data() {
    return reinterpret_cast<T*>(static_cast<char*>(desc_->data->ptr) + desc_->offset * int64_t(itemsize()));
  }
  template <class T>
  const T* data() const {
    return reinterpret_cast<const T*>(static_cast<const char*>(desc_->data->ptr) +
                                      desc_->offset * int64_t(itemsize()));
  }
  // The buffer start (before the offset) and its byte size.
  void* buffer_ptr() const { return desc_->data->ptr; }
  size_t buffer_size() const { return desc_->data->nbytes; }
  // True when no other array or view refers to this buffer.
  bool is_donatable() const { return desc_.use_count() == 1 && desc_->data.use_count() == 1; }
  const std::shared_ptr<detail::Data>& data_shared_ptr() const { return desc_->data; }

  // The single element, converted to T. Throws unless size() == 1.
  template <class T>
  T item() const {
    check_item();
    if (dtype() == dtype_of<scalar_t<T>>) return *data<T>();
    scalar_t<T> out;
    detail::convert(data<char>(), dtype(), &out, dtype_of<scalar_t<T>>, 1);
    return static_cast<T>(out);
  }

  // Eager arrays are always computed; kept for the evaluation API.
  void eval() const {}
  bool is_available() const { return true; }
  // Identity of the array object (views have their own).
  uintptr_t id() const { return reinterpret_cast<uintptr_t>(desc_.get()); }

 private:
  template <class T>
  using scalar_t = std::conditional_t<
      std::is_same_v<T, long long>, int64_t,
      std::conditional_t<std::is_same_v<T, unsigned long long>, uint64_t,
                         std::conditional_t<std::is_same_v<T, char>, int8_t, T>>>;

  struct Desc {
    Shape shape;
    Strides strides;
    size_t size = 0;
    int64_t offset = 0;
    Dtype dtype = float32;
    Flags flags;
    bool weak = false;
    std::shared_ptr<detail::Data> data;
  };

  void init_from(const void* src, Dtype src_type, Shape shape, Dtype dtype);
  static void check_count(size_t n, const Shape& shape);
  void check_item() const;

  std::shared_ptr<Desc> desc_;
};

// Row-major strides of a shape.
Strides row_major_strides(const Shape& shape);
// Number of elements of a shape (throws on negative sizes or overflow).
size_t shape_size(const Shape& shape);

}  // namespace mx
