#pragma once
// Errors a caller of a remote method receives instead of a reply.

#include <stdexcept>

namespace platform {

class XPCError : public std::runtime_error {
 public:
  enum class Code { connectionInvalid, replyDropped, replyTooLarge };

  explicit XPCError(Code code);

  Code code() const { return code_; }

 private:
  Code code_;
};

}  // namespace platform
