/*
 * Stores elements in an inline array of N slots and switches to a malloc'd buffer once more are
 * needed. ptr_ always points at whichever buffer is live, and cap_ is its size. Because T must be
 * trivially copyable, growth, moves, inserts and erases copy raw bytes with memcpy or memmove, and
 * no element is ever destroyed. Moves take over a heap buffer but must copy an inline one, since
 * that storage lives inside the source object.
 */
#pragma once
// A vector of trivially copyable values with inline room for N of them:
// shapes and strides of arrays, built on every op without touching the heap.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

namespace mx {

template <class T, size_t N = 8>
class SmallVector {
  // The raw byte copies and the absence of destructor calls below are only sound for such types.
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  SmallVector() = default;
  explicit SmallVector(size_t n, T value = T()) { assign(n, value); }
  SmallVector(std::initializer_list<T> init) { assign_range(init.begin(), init.size()); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U, T>>>
  SmallVector(const std::vector<U>& v) {
    reserve(v.size());
    for (const auto& x : v) push_back(static_cast<T>(x));
  }
  // The iterator_category check drops this overload for plain integers, so SmallVector<int>(3, 7)
  // picks the count-and-value constructor and yields three sevens.
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  SmallVector(It first, It last) {
    for (; first != last; ++first) push_back(static_cast<T>(*first));
  }
  // Members are default-initialised first, so ptr_ already points at inline_ when assign_range
  // reserves.
  SmallVector(const SmallVector& o) { assign_range(o.data(), o.size()); }
  SmallVector(SmallVector&& o) noexcept { take(std::move(o)); }
  // Setting size_ to 0 first stops reserve from copying the old elements; an existing heap buffer
  // is reused when it is large enough.
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      size_ = 0;
      assign_range(o.data(), o.size());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      // Frees this object's own heap buffer before take, which expects to start empty and inline.
      release();
      take(std::move(o));
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> init) {
    size_ = 0;
    assign_range(init.begin(), init.size());
    return *this;
  }
  ~SmallVector() { release(); }

  template <class U>
  operator std::vector<U>() const {
    return std::vector<U>(begin(), end());
  }

  T* data() { return ptr_; }
  const T* data() const { return ptr_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }

  T& operator[](size_t i) { return ptr_[i]; }
  const T& operator[](size_t i) const { return ptr_[i]; }
  T& at(size_t i) { return ptr_[i]; }
  const T& at(size_t i) const { return ptr_[i]; }
  T& front() { return ptr_[0]; }
  const T& front() const { return ptr_[0]; }
  T& back() { return ptr_[size_ - 1]; }
  const T& back() const { return ptr_[size_ - 1]; }

  iterator begin() { return ptr_; }
  iterator end() { return ptr_ + size_; }
  const_iterator begin() const { return ptr_; }
  const_iterator end() const { return ptr_ + size_; }
  const_iterator cbegin() const { return ptr_; }
  const_iterator cend() const { return ptr_ + size_; }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // Grows to exactly n, never shrinks, and keeps the inline array for reuse. From the inline 8
  // slots with 5 used, reserve(20) mallocs 20 slots and copies 5.
  void reserve(size_t n) {
    if (n <= cap_) return;
    T* p = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (!p) throw std::bad_alloc();
    if (size_) std::memcpy(p, ptr_, size_ * sizeof(T));
    if (ptr_ != inline_) std::free(ptr_);
    ptr_ = p;
    cap_ = n;
  }
  // Only the new slots get value; shrinking just lowers size_ and keeps the capacity.
  void resize(size_t n, T value = T()) {
    reserve(n);
    for (size_t i = size_; i < n; ++i) ptr_[i] = value;
    size_ = n;
  }
  void assign(size_t n, T value) {
    size_ = 0;
    resize(n, value);
  }
  void clear() { size_ = 0; }
  void push_back(T v) {
    // Capacity doubles on each overflow: 8, 16, 32.
    if (size_ == cap_) reserve(cap_ * 2);
    ptr_[size_++] = v;
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    // Builds a temporary T and copies it in, which for trivially copyable types amounts to
    // constructing in place.
    push_back(T(std::forward<A>(a)...));
    return back();
  }
  void pop_back() { --size_; }

  iterator insert(const_iterator pos, T v) {
    // The offset is taken before reserve because growth can move the buffer and leave pos
    // dangling.
    size_t i = pos - ptr_;
    if (size_ == cap_) reserve(cap_ * 2);
    std::memmove(ptr_ + i + 1, ptr_ + i, (size_ - i) * sizeof(T));
    ptr_[i] = v;
    ++size_;
    return ptr_ + i;
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  iterator insert(const_iterator pos, It first, It last) {
    size_t i = pos - ptr_;
    // Copying the range first gives its length even for one-pass iterators, and keeps it readable
    // if it points into this vector's own storage, which reserve may free.
    SmallVector tmp(first, last);
    size_t n = tmp.size();
    reserve(size_ + n);
    std::memmove(ptr_ + i + n, ptr_ + i, (size_ - i) * sizeof(T));
    if (n) std::memcpy(ptr_ + i, tmp.data(), n * sizeof(T));
    size_ += n;
    return ptr_ + i;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    size_t i = first - ptr_, j = last - ptr_;
    // Shifts the tail left over the removed span; the returned iterator points at the element that
    // followed it.
    std::memmove(ptr_ + i, ptr_ + j, (size_ - j) * sizeof(T));
    size_ -= (j - i);
    return ptr_ + i;
  }

  // Compares only the size and the elements; capacity and which buffer is in use do not matter.
  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i)
      if (!(a.ptr_[i] == b.ptr_[i])) return false;
    return true;
  }
  friend bool operator!=(const SmallVector& a, const SmallVector& b) { return !(a == b); }

 private:
  void assign_range(const T* src, size_t n) {
    reserve(n);
    if (n) std::memcpy(ptr_, src, n * sizeof(T));
    size_ = n;
  }
  // Leaves the object empty on its inline buffer, the same state as a new one.
  void release() {
    if (ptr_ != inline_) std::free(ptr_);
    ptr_ = inline_;
    cap_ = N;
    size_ = 0;
  }
  void take(SmallVector&& o) {
    // An inline source is copied byte by byte; a heap source hands over its pointer and is reset
    // to its own inline buffer. Either way the source ends empty.
    if (o.ptr_ == o.inline_) {
      ptr_ = inline_;
      cap_ = N;
      std::memcpy(inline_, o.inline_, o.size_ * sizeof(T));
    } else {
      ptr_ = o.ptr_;
      cap_ = o.cap_;
      o.ptr_ = o.inline_;
      o.cap_ = N;
    }
    size_ = o.size_;
    o.size_ = 0;
  }

  T* ptr_ = inline_;
  size_t size_ = 0;
  size_t cap_ = N;
  // Left uninitialised; only the first size_ slots are ever read.
  T inline_[N];
};

}  // namespace mx
