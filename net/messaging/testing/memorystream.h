#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/stream.h"

namespace net {
namespace messaging {
namespace testing {

// A Stream in memory, for driving a channel without a socket: the test feeds
// the bytes that "arrive" (in any chunks), sees every byte written and every
// read asked for, and decides when writes complete and whether they fail.
// Follows the rules of Stream: every handler is posted to the I/O context,
// never run inside the call; a read completes only when all its bytes are
// there, or with end-of-file once the input has ended.
//
// Header-only so that fuzz targets can use it too. Owned by boost::shared_ptr.
// Any thread; the stream's mutex guards everything.
class MemoryStream : public Stream, public boost::enable_shared_from_this<MemoryStream> {
 public:
  explicit MemoryStream(boost::asio::io_context& io) : io_(io) {}

  // Appends bytes to the input and completes a waiting read they satisfy.
  void feed(const std::string& bytes) {
    kelda::MutexLock lock(mutex_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    tryCompleteRead();
  }

  // The other side closed: reads past the input end with end-of-file.
  void endInput() {
    kelda::MutexLock lock(mutex_);
    inputEnded_ = true;
    tryCompleteRead();
  }

  // Everything written so far, in order.
  std::string written() const {
    kelda::MutexLock lock(mutex_);
    return written_;
  }
  // The sizes of the reads started so far, in order.
  std::vector<std::size_t> readSizes() const {
    kelda::MutexLock lock(mutex_);
    return readSizes_;
  }
  std::size_t writesStarted() const {
    kelda::MutexLock lock(mutex_);
    return writesStarted_;
  }
  bool isShutDown() const {
    kelda::MutexLock lock(mutex_);
    return shutDown_;
  }
  bool readPending() const {
    kelda::MutexLock lock(mutex_);
    return read_.has;
  }
  std::size_t heldWrites() const {
    kelda::MutexLock lock(mutex_);
    return held_.size();
  }

  // While on, writes are recorded but complete only through releaseWrite().
  void holdWrites(bool hold) {
    kelda::MutexLock lock(mutex_);
    hold_ = hold;
  }
  // Completes the oldest held write with success; false when none is held.
  bool releaseWrite() {
    kelda::MutexLock lock(mutex_);
    if (held_.empty()) return false;
    auto write = std::move(held_.front());
    held_.pop_front();
    post(std::move(write.first), boost::system::error_code(), write.second);
    return true;
  }
  // Writes from now on complete with `error` (success to stop failing).
  void failWrites(const boost::system::error_code& error) {
    kelda::MutexLock lock(mutex_);
    writeError_ = error;
  }

  void shutdown() override {
    kelda::MutexLock lock(mutex_);
    if (shutDown_) return;
    shutDown_ = true;
    if (read_.has) {
      read_.has = false;
      post(std::move(read_.handler), boost::asio::error::operation_aborted, 0);
    }
    while (!held_.empty()) {
      post(std::move(held_.front().first), boost::asio::error::operation_aborted, 0);
      held_.pop_front();
    }
  }

  void asyncHandshake(HandshakeHandler handler) override {
    boost::asio::post(io_, [handler] { handler(boost::system::error_code()); });
  }

  void asyncRead(const boost::intrusive_ptr<BufferVector>& message,
                 TransferHandler handler) override {
    std::vector<boost::asio::mutable_buffer> buffers = detail::mutableBuffers(*message);
    startRead(std::move(buffers), message, std::move(handler));
  }

  void asyncReadBytes(void* data, std::size_t size, TransferHandler handler) override {
    std::vector<boost::asio::mutable_buffer> buffers;
    if (size > 0) buffers.emplace_back(data, size);
    startRead(std::move(buffers), nullptr, std::move(handler));
  }

  void asyncWrite(const boost::intrusive_ptr<BufferVector>& message,
                  TransferHandler handler) override {
    kelda::MutexLock lock(mutex_);
    ++writesStarted_;
    if (shutDown_) {
      post(std::move(handler), boost::asio::error::bad_descriptor, 0);
      return;
    }
    std::size_t size = 0;
    for (const auto& buffer : *message) {
      written_.append(reinterpret_cast<const char*>(buffer->data()),
                      static_cast<std::size_t>(buffer->size()));
      size += static_cast<std::size_t>(buffer->size());
    }
    if (writeError_) {
      post(std::move(handler), writeError_, 0);
    } else if (hold_) {
      held_.emplace_back(std::move(handler), size);
    } else {
      post(std::move(handler), boost::system::error_code(), size);
    }
  }

  void write(const boost::intrusive_ptr<BufferVector>& message) override {
    kelda::MutexLock lock(mutex_);
    for (const auto& buffer : *message) {
      written_.append(reinterpret_cast<const char*>(buffer->data()),
                      static_cast<std::size_t>(buffer->size()));
    }
  }

 private:
  struct PendingRead {
    bool has = false;
    std::vector<boost::asio::mutable_buffer> buffers;
    boost::intrusive_ptr<BufferVector> message;  // kept alive until completion
    TransferHandler handler;
  };

  void startRead(std::vector<boost::asio::mutable_buffer> buffers,
                 boost::intrusive_ptr<BufferVector> message, TransferHandler handler) {
    kelda::MutexLock lock(mutex_);
    readSizes_.push_back(boost::asio::buffer_size(buffers));
    if (shutDown_) {
      post(std::move(handler), boost::asio::error::bad_descriptor, 0);
      return;
    }
    read_.has = true;
    read_.buffers = std::move(buffers);
    read_.message = std::move(message);
    read_.handler = std::move(handler);
    tryCompleteRead();
  }

  void tryCompleteRead() REQUIRES(mutex_) {
    if (!read_.has) return;
    const std::size_t wanted = boost::asio::buffer_size(read_.buffers);
    if (input_.size() < wanted && !inputEnded_) return;
    std::size_t copied = 0;
    for (const auto& buffer : read_.buffers) {
      const std::size_t n = std::min(buffer.size(), input_.size());
      std::copy_n(input_.begin(), n, static_cast<char*>(buffer.data()));
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
      copied += n;
      if (n < buffer.size()) break;
    }
    read_.has = false;
    read_.message.reset();
    const boost::system::error_code result =
        copied < wanted ? boost::system::error_code(boost::asio::error::eof)
                        : boost::system::error_code();
    post(std::move(read_.handler), result, copied);
  }

  // Only posts.
  void post(TransferHandler handler, const boost::system::error_code& ec, std::size_t n) {
    boost::asio::post(io_, [handler = std::move(handler), ec, n] { handler(ec, n); });
  }

  boost::asio::io_context& io_;
  mutable kelda::Mutex mutex_;
  std::deque<char> input_ GUARDED_BY(mutex_);
  bool inputEnded_ GUARDED_BY(mutex_) = false;
  bool shutDown_ GUARDED_BY(mutex_) = false;
  PendingRead read_ GUARDED_BY(mutex_);
  std::vector<std::size_t> readSizes_ GUARDED_BY(mutex_);
  std::string written_ GUARDED_BY(mutex_);
  std::size_t writesStarted_ GUARDED_BY(mutex_) = 0;
  bool hold_ GUARDED_BY(mutex_) = false;
  std::deque<std::pair<TransferHandler, std::size_t>> held_ GUARDED_BY(mutex_);
  boost::system::error_code writeError_ GUARDED_BY(mutex_);
};

}  // namespace testing
}  // namespace messaging
}  // namespace net
