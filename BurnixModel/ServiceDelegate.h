#pragma once
// The listener's delegate: every connection gets the service's interfaces, its
// own ModelHost, and an invalidation handler that ends the process at once.

#include "Platform/XPC/XPCListener.h"

namespace burnix {

class ServiceDelegate final : public platform::XPCListenerDelegate {
 public:
  bool shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection) override;
};

}  // namespace burnix
