#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace net {
namespace messaging {
namespace testing {

// An I/O context run by one thread, as the message service runs its own.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // REQUIRES: every operation has completed or been aborted (streams shut
  // down), so that run() returns once the guard is gone.
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs `work` on the I/O thread and waits until it has run. Throws
  // std::runtime_error when it has not run within a minute; the posted job
  // owns what it uses, so it may still run after the caller has gone.
  void run(const std::function<void()>& work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    boost::asio::post(io_, [work, done] {
      work();
      done->set_value();
    });
    if (ran.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("the I/O thread did not run the work within a minute");
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace messaging
}  // namespace net
