#pragma once

#include <cstdint>
#include <memory>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <boost/intrusive_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/managedservice.h"

namespace net::messaging {
class MessageServiceInterface;
}

namespace net::grpc {

class GenericInvocation;
class GroupRpcServiceImpl;

// Thrift services called across the cluster's nodes over messaging session
// 11: a node registers processors by service name; a caller names the
// target node, the service and the method and gets the reply, or a failure
// within its time-out.
//
//   GroupRpcService rpc(nodeId, &messageService);
//   rpc.start();
//   rpc.registerProcessor("ArbiterControl", processor);
//   ...
//   rpc.unregisterProcessor("ArbiterControl");
//   rpc.stop();
//
// Thread-safety: start(), stop() and the destructor from the owner's thread;
// registration and calls from any thread. Calls fail at once with
// TTransportException INTERRUPTED "Service shut down" on a stopped service.
class GroupRpcService : public ManagedService {
 public:
  // `messageService` is not owned and must outlive the service. Starts
  // nothing.
  GroupRpcService(const Guid& nodeId, net::messaging::MessageServiceInterface* messageService);
  // Does not stop the service: the owner calls stop() first.
  ~GroupRpcService() override;

  // 0 when started (or running already); 1 on failure, with everything undone.
  int start() override;
  // Stops the server and the client, leaves the session; returns 0.
  int stop() override;

  // Throws std::runtime_error "Service '<name>' is already bound"; the first
  // registration stays. Registrations do not survive stop().
  virtual void registerProcessor(const char* name,
                                 std::shared_ptr<apache::thrift::TProcessor> processor);
  // Ignores a name not registered.
  virtual void unregisterProcessor(const char* name);
  // Starts `invocation`; its outcome is stored in it (see TClient).
  virtual void startInvocation(const boost::intrusive_ptr<GenericInvocation>& invocation);
  // A protocol through which a generated Thrift client calls `service` on node
  // `target`, each call failing when no reply came within `timeoutMicros`.
  virtual std::shared_ptr<apache::thrift::protocol::TProtocol> makeClientProtocol(
      const Guid& target, const char* service, std::int64_t timeoutMicros);

  // The implementation. Tests.
  const std::shared_ptr<GroupRpcServiceImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<GroupRpcServiceImpl> impl_;
};

}  // namespace net::grpc
