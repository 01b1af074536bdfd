#pragma once

#include <boost/thread/thread.hpp>

#include "common/classlib/eventloop.h"

// Runs an event loop on a thread of its own for the guard's lifetime: started
// by the constructor (which returns once the loop runs), stopped and joined by
// the destructor.
class LoopThread {
 public:
  explicit LoopThread(kelda::EventLoop& loop) : loop_(loop) {
    kelda::startEventLoopThread(loop_, thread_);
  }
  ~LoopThread() { stopAndJoin(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Stops the loop and waits for its thread; nothing the second time.
  void stopAndJoin() {
    loop_.stop();
    if (thread_.joinable()) thread_.join();
  }

  boost::thread::id id() const { return thread_.get_id(); }

 private:
  kelda::EventLoop& loop_;
  boost::thread thread_;
};
