#pragma once
// The error of cache restoring, prompt-cache files and cache conversions: one
// message, which is also what() gives.

#include <stdexcept>
#include <string>

namespace orvane {

class KVCacheError : public std::runtime_error {
 public:
  explicit KVCacheError(std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace orvane
