#pragma once
// A locked one-shot box that carries a value into the task that consumes it.

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace sonarel {

template <class T>
class SendingBox {
 public:
  explicit SendingBox(T value) : value_(std::move(value)) {}
  SendingBox(const SendingBox&) = delete;
  SendingBox& operator=(const SendingBox&) = delete;

  // Moves the value out. Taking twice is a programming fault.
  T take() {
    std::lock_guard lock(lock_);
    if (!value_) std::abort();
    T value = std::move(*value_);
    value_.reset();
    return value;
  }

 private:
  std::mutex lock_;
  std::optional<T> value_;
};

}  // namespace sonarel
