#pragma once
// An interface a connection exports or expects from its peer: methods by
// selector, each with the argument types and reply-block types read from its
// type encoding in the object runtime's notation, e.g.
//   v40@0:8@"NSURL"16@"NSArray"24@?<v@?@"NSString">32
// Object arguments of a method are required; object arguments of a reply block
// may be null. Arrays carry strings only.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/XPC/XPCValue.h"

namespace platform {

struct XPCMethod {
  std::string selector;
  std::string encoding;
  std::vector<XPCArgument> arguments;  // without the reply block
  bool hasReply = false;
  std::vector<XPCArgument> replyArguments;
};

// Parses a method type encoding; throws std::invalid_argument when the encoding
// is not one the transport carries or does not match the selector's arity.
XPCMethod parseXPCMethod(std::string_view selector, std::string_view encoding);

class XPCInterface {
 public:
  XPCInterface() = default;
  // Methods as (selector, type encoding) pairs, in protocol order.
  XPCInterface(std::string name,
               std::initializer_list<std::pair<std::string_view, std::string_view>> methods);

  const std::string& name() const { return name_; }
  const std::vector<XPCMethod>& methods() const { return methods_; }
  // Null when the interface has no such selector.
  const XPCMethod* method(std::string_view selector) const;

 private:
  std::string name_;
  std::vector<XPCMethod> methods_;
};

}  // namespace platform
