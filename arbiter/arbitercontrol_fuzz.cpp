// Feeds arbitrary bytes, as group RPC hands a request to a processor (its
// bounded receive protocol), to the ArbiterControl processor over a handler
// that answers without touching any file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "arbiter/arbitercontrolhandler.h"
#include "common/thriftio/buffer.h"
#include "net/grpc/framing.h"

namespace {

class QuietHandler : public RPC::Rizirov::ArbiterControlIf {
 public:
  void Arbiter_Info(RPC::Rizirov::Rizirov& info) override { info.id = "fuzz"; }
  void Software_Commit() override { Software_Commit_Cluster(false); }
  void Software_Commit_Cluster(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto processor =
      RPC::Rizirov::makeArbiterControlProcessor(std::make_shared<QuietHandler>());
  boost::intrusive_ptr<net::messaging::Buffer> input(new net::messaging::HeapBuffer(size));
  if (size > 0) std::copy(data, data + size, input->data());
  auto transport = std::make_shared<net::grpc::TBufferTransport>();
  transport->setInput(input);
  auto protocol = net::grpc::makeReceiveProtocol(transport);
  const Guid sender = Guid::filled(0xF2);
  try {
    processor->process(protocol, protocol, const_cast<Guid*>(&sender));
  } catch (const std::exception&) {
    // Malformed requests leave process() as exceptions; group RPC answers them.
  }
  return 0;
}
