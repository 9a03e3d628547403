#pragma once
// A value behind a first-come, first-served lock, and a box that carries one
// value across a task boundary exactly once.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Libraries/OrvaneCommon/AsyncMutex.h"

namespace orvane {

namespace detail {
// Logs the message as a fault and stops the process: a programming error.
[[noreturn]] void stopWithProgrammingFault(std::string_view message);
}  // namespace detail

template <class T>
class SerialAccessContainer {
 public:
  explicit SerialAccessContainer(T value) : value_(std::move(value)) {}
  SerialAccessContainer(const SerialAccessContainer&) = delete;
  SerialAccessContainer& operator=(const SerialAccessContainer&) = delete;

  // body(T copy) under the lock: changes to the copy are not stored.
  template <class F>
  auto read(F&& body) -> std::invoke_result_t<F&, T> {
    return lock_.withLock([&]() -> decltype(auto) {
      T copy = value_;
      return body(std::move(copy));
    });
  }

  // body(T&) under the lock, on the stored value.
  template <class F>
  auto update(F&& body) -> std::invoke_result_t<F&, T&> {
    return lock_.withLock([&]() -> decltype(auto) { return body(value_); });
  }

 private:
  T value_;
  AsyncMutex lock_;
};

template <class T>
class SendableBox {
 public:
  explicit SendableBox(T value) : value_(std::move(value)) {}
  SendableBox(const SendableBox&) = delete;
  SendableBox& operator=(const SendableBox&) = delete;

  // Moves the value out; a second consume stops the process.
  T consume() {
    if (!value_) detail::stopWithProgrammingFault("value already consumed");
    T out = std::move(*value_);
    value_.reset();
    return out;
  }
  bool isEmpty() const { return !value_.has_value(); }

 private:
  std::optional<T> value_;
};

}  // namespace orvane
