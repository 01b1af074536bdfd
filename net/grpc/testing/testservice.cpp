/*
 * Implements a test service whose calls echo, record, block or throw, with state that a test can
 * read from another thread. Sleeping calls and wakeAll() meet over one mutex and one condition
 * variable; awake_ is never reset, so a handler once woken no longer blocks.
 */
#include "net/grpc/testing/testservice.h"

#include <chrono>
#include <stdexcept>

namespace net::grpc::testing {

void TestHandler::echo(std::string& result, const std::string& text) {
  result = text;
}

void TestHandler::note(const std::string& text) {
  kelda::MutexLock lock(mutex_);
  ++noted_;
  lastNote_ = text;
}

int32_t TestHandler::sleep(int32_t millis) {
  kelda::MutexLock lock(mutex_);
  ++sleeping_;
  changed_.notifyAll();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  // The deadline is fixed before the loop, so a notification caused by another sleeper only
  // rechecks awake_ and does not extend the wait.
  while (!awake_) {
    if (!changed_.waitUntil(lock, end)) break;
  }
  --sleeping_;
  return millis;
}

void TestHandler::fail(const std::string& text) {
  throw std::runtime_error("fail: " + text);
}

void TestHandler::wakeAll() {
  kelda::MutexLock lock(mutex_);
  awake_ = true;
  changed_.notifyAll();
}

std::uint64_t TestHandler::noted() {
  kelda::MutexLock lock(mutex_);
  return noted_;
}

std::string TestHandler::lastNote() {
  kelda::MutexLock lock(mutex_);
  return lastNote_;
}

int TestHandler::sleeping() {
  kelda::MutexLock lock(mutex_);
  return sleeping_;
}

std::shared_ptr<GrpcTestProcessor> makeTestProcessor(std::shared_ptr<TestHandler> handler) {
  return std::make_shared<GrpcTestProcessor>(std::move(handler));
}

}  // namespace net::grpc::testing
