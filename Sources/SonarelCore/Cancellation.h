#pragma once
// The error a cancelled speech task ends with.

#include <exception>

namespace platform {
class CancellationToken;
}

namespace sonarel {

class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

// Throws CancellationError when `token` is cancelled.
void checkCancellation(const platform::CancellationToken& token);

}  // namespace sonarel
