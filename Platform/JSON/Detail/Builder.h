#pragma once
// Receives parse events (from the strict reader or the JSON5 front end) and
// builds the arena tree: children wait on one stack and are copied into the
// arena once their container closes, so every container is allocated once.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/JSON/Detail/Arena.h"

namespace platform::json::detail {

inline constexpr int kMaxDepth = 512;

class Builder {
 public:
  explicit Builder(std::size_t inputSize);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void null() { push(Node()); }
  void boolean(bool v) {
    Node n;
    n.type = Type::boolean;
    n.b = v;
    push(n);
  }
  void integer(std::int64_t v) {
    Node n;
    n.type = Type::integer;
    n.i = v;
    push(n);
  }
  void unsignedInteger(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      floating(static_cast<double>(v));
    } else {
      integer(static_cast<std::int64_t>(v));
    }
  }
  void floating(double v) {
    Node n;
    n.type = Type::floating;
    n.d = v;
    push(n);
  }
  void string(std::string_view text) { push(makeString(*arena_, text)); }
  // False when the new container would nest deeper than kMaxDepth.
  bool startContainer() { return ++depth_ <= kMaxDepth; }
  void endArray(std::size_t count);
  void endObject(std::size_t memberCount);

  Value finish();

 private:
  void push(const Node& n) {
    if (size_ == capacity_) grow();
    stack_[size_++] = n;
  }
  void grow();

  std::shared_ptr<Arena> arena_;
  // Children waiting for their container: on the heap while small, then in
  // mapped memory that grows without copying.
  Node* stack_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
  std::vector<std::uint32_t> scratch_;
  int depth_ = 0;
};

}  // namespace platform::json::detail
