/*
 * Configures each incoming connection while it is still suspended, and always accepts it. Each
 * connection gets a new ModelHost over a proxy to its own client end, and that host is wrapped as
 * the exported service object.
 */
#include "BurnixModel/ServiceDelegate.h"

#include <unistd.h>

#include "Burnix/Engine/ModelService.h"
#include "BurnixModel/ModelHost.h"
#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCInterface.h"

namespace burnix {

bool ServiceDelegate::shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection) {
  static const platform::Logger log("BurnixModel", "service");
  connection->setExportedInterface(ModelServiceProtocol::interface());
  connection->setRemoteInterface(ModelServiceClient::interface());
  auto host = std::make_shared<ModelHost>(modelServiceClientProxy(connection));
  connection->setExportedObject(exportModelService(std::move(host)));
  // No state outlives a connection: the process ends with the first one that goes.
  connection->setInvalidationHandler([] { _exit(0); });
  // Resumed only after the interfaces, the exported object and the handler are set, so no message
  // arrives at a half-configured connection.
  connection->resume();
  log.info("connection accepted");
  return true;
}

}  // namespace burnix
