/*
 * Turns group RPC messages into bytes and back: an outer header, then an inner Thrift message,
 * both passing through one TBufferTransport. Reading walks two raw pointers through the held input
 * buffer, while writing appends to a separate output buffer. Call setInput() before reading a
 * header or making a receive protocol, because both take their length limits from the input's size
 * at that moment.
 */
#include "net/grpc/framing.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

namespace net::grpc {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

void OuterHeader::write(const std::shared_ptr<TTransport>& transport) const {
  TBinaryProtocol protocol(transport);
  // The 64-bit correlator does not fit Thrift's 32-bit sequence id, so it is split. For
  // 0x0000000100000002 the sequence id is 1 and the four bytes after the header are 00 00 00 02.
  protocol.writeMessageBegin(serviceName, apache::thrift::protocol::T_CALL,
                             static_cast<std::int32_t>(correlator >> 32));
  const std::uint32_t low = static_cast<std::uint32_t>(correlator);
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(low >> 24), static_cast<std::uint8_t>(low >> 16),
      static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low)};
  transport->write(bytes, sizeof(bytes));
}

void OuterHeader::read(const std::shared_ptr<TBufferTransport>& transport) {
  // A plain binary reader: the outer header's message type is ignored.
  TBinaryProtocol protocol(transport);
  // The limit is the size of the whole message, not of what remains. A longer name is refused by
  // the protocol; one within the limit but past the end fails when its bytes are read.
  const std::int32_t limit = receiveLimit(transport->inputSize());
  protocol.setStringSizeLimit(limit);
  protocol.setContainerSizeLimit(limit);
  std::string name;
  apache::thrift::protocol::TMessageType type;
  std::int32_t high = 0;
  protocol.readMessageBegin(name, type, high);
  std::uint8_t bytes[4];
  transport->readAll(bytes, sizeof(bytes));
  // Both fields change only after the last read that can throw, so a malformed header leaves the
  // object as it was.
  serviceName = std::move(name);
  // The bytes are widened to uint32_t before shifting: 0xFE shifted as an int would come out
  // negative and sign-extend over the high half.
  correlator = (std::uint64_t{static_cast<std::uint32_t>(high)} << 32) |
               (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Without input both read pointers are null and their difference is 0, so reads return 0 until
// setInput().
TBufferTransport::TBufferTransport() : output_(new messaging::OStreamBuffer) {}

TBufferTransport::~TBufferTransport() = default;

uint32_t TBufferTransport::read_virt(uint8_t* destination, uint32_t length) {
  // The minimum is taken in 64 bits because the remainder may exceed uint32_t; the result never
  // exceeds length, so the cast loses nothing.
  const auto count = static_cast<uint32_t>(
      std::min<std::uint64_t>(length, static_cast<std::uint64_t>(readEnd_ - readPos_)));
  if (count == 0) return 0;
  std::memcpy(destination, readPos_, count);
  readPos_ += count;
  countConsumedMessageBytes(count);
  return count;
}

void TBufferTransport::write_virt(const uint8_t* bytes, uint32_t length) {
  output_->stream().write(reinterpret_cast<const char*>(bytes), length);
  // The stream reports a failed write through its state, which is turned into an exception here so
  // that lost bytes don't go unnoticed.
  if (!output_->stream()) throw std::bad_alloc();
}

const uint8_t* TBufferTransport::borrow_virt(uint8_t* /*buffer*/, uint32_t* length) {
  const auto remaining = static_cast<std::uint64_t>(readEnd_ - readPos_);
  // With 3 bytes left and 4 asked for, this returns null and leaves *length alone; with 5 left and
  // 2 asked for, *length becomes 5. The pointer leads into the input buffer and is good only while
  // that buffer is held.
  if (remaining < *length) return nullptr;
  *length = static_cast<uint32_t>(
      std::min<std::uint64_t>(remaining, std::numeric_limits<uint32_t>::max()));
  return readPos_;
}

void TBufferTransport::consume_virt(uint32_t length) {
  if (length > static_cast<std::uint64_t>(readEnd_ - readPos_)) {
    throw TTransportException(TTransportException::BAD_ARGS,
                              "Attempt to consume() past end of buffer");
  }
  readPos_ += length;
  countConsumedMessageBytes(length);
}

void TBufferTransport::setInput(const boost::intrusive_ptr<messaging::Buffer>& input) {
  const std::uint64_t size = input ? input->size() : 0;
  // Reset first: a transport that read a message before takes a new one.
  resetConsumedMessageSize();
  if (size > static_cast<std::uint64_t>(getMaxMessageSize())) {
    throw TTransportException(TTransportException::END_OF_FILE, "MaxMessageSize reached");
  }
  // Thrift learns the size before the members below change, so an exception up to here leaves the
  // previous input and read position in place.
  updateKnownMessageSize(static_cast<long>(size));
  // Holding the buffer keeps the memory behind the two raw pointers alive. A null input gives an
  // empty range.
  input_ = input;
  readPos_ = input ? input->data() : nullptr;
  readEnd_ = readPos_ + size;
}

std::uint64_t TBufferTransport::inputSize() const {
  return input_ ? input_->size() : 0;
}

std::uint64_t TBufferTransport::readOffset() const {
  return input_ ? static_cast<std::uint64_t>(readPos_ - input_->data()) : 0;
}

boost::intrusive_ptr<messaging::Buffer> TBufferTransport::getOutputBuffer() const {
  return output_;
}

// Copies the kept prefix into a new buffer and swaps it in once the copy has succeeded. Whoever
// fetched the output buffer earlier still holds the full bytes and must call getOutputBuffer()
// again.
void TBufferTransport::truncateOutput(std::uint64_t size) {
  if (size >= output_->size()) return;
  boost::intrusive_ptr<messaging::OStreamBuffer> kept(new messaging::OStreamBuffer);
  kept->stream().write(reinterpret_cast<const char*>(output_->data()),
                       static_cast<std::streamsize>(size));
  if (!kept->stream()) throw std::bad_alloc();
  output_ = kept;
}

std::int32_t receiveLimit(std::uint64_t size) {
  // Clamping happens in 64 bits before the cast: 5 GiB gives 2147483647, where a bare cast would
  // give 1073741824.
  return static_cast<std::int32_t>(std::clamp<std::uint64_t>(
      size, 1, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
}

TReceiveProtocol::TReceiveProtocol(const std::shared_ptr<TBufferTransport>& transport)
    : CheckedBinaryProtocol(transport) {
  // The limits are fixed at construction. A protocol made before setInput() sees size 0 and keeps
  // a limit of 1.
  const std::int32_t limit = receiveLimit(transport->inputSize());
  setStringSizeLimit(limit);
  setContainerSizeLimit(limit);
}

uint32_t TReceiveProtocol::readMessageBegin_virt(std::string& name,
                                                 apache::thrift::protocol::TMessageType& type,
                                                 int32_t& sequence) {
  const uint32_t read = CheckedBinaryProtocol::readMessageBegin(name, type, sequence);
  // The check runs after the base has read the header, so name, type and sequence are already
  // filled in when it throws.
  checkMessageType(type);
  return read;
}

std::shared_ptr<apache::thrift::protocol::TProtocol> makeReceiveProtocol(
    const std::shared_ptr<TBufferTransport>& transport) {
  return std::make_shared<TReceiveProtocol>(transport);
}

void checkMessageType(const apache::thrift::protocol::TMessageType& type) {
  // The reader stores the wire's byte as is: look at the bytes, not the enum.
  std::underlying_type_t<apache::thrift::protocol::TMessageType> raw;
  std::memcpy(&raw, &type, sizeof(raw));
  if (raw < apache::thrift::protocol::T_CALL || raw > apache::thrift::protocol::T_ONEWAY) {
    throw apache::thrift::protocol::TProtocolException(
        apache::thrift::protocol::TProtocolException::INVALID_DATA, "Invalid message type");
  }
}

}  // namespace net::grpc
