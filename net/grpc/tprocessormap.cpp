/*
 * Keeps Thrift processors by service name behind a reader-writer lock and counts the look-ups that
 * find none. lookup() hands out a shared pointer, so a processor taken by one thread stays alive
 * when another removes its name. Both ways of removing move the pointers out of the map first, so
 * that a last reference is dropped without the lock.
 */
#include "net/grpc/tprocessormap.h"

namespace net::grpc {
namespace {

// Several maps in one process (a test's two services) share the one counter.
boost::intrusive_ptr<Counter> failureCounter() {
  // Finding and making the counter are two steps; the mutex keeps two maps built at once from both
  // finding nothing and both registering it.
  static kelda::Mutex mutex;
  kelda::MutexLock lock(mutex);
  auto counter = Counter::find(TProcessorMap::kCounterName, "");
  return counter ? counter : makeCounter(0, TProcessorMap::kCounterName, 0);
}

}  // namespace

const char* const TProcessorMap::kCounterName = "grpc-service-lookup-failures";

TProcessorMap::TProcessorMap() : logger_(getLogger(__FILE__)), lookupFailures_(failureCounter()) {}

TProcessorMap::~TProcessorMap() = default;

bool TProcessorMap::add(const std::string& name,
                        std::shared_ptr<apache::thrift::TProcessor> processor) {
  kelda::WriterLock lock(lock_);
  return processors_.emplace(name, std::move(processor)).second;
}

void TProcessorMap::remove(const std::string& name) {
  // Declared before the lock, so destroyed after it: locals go in reverse order. A processor's
  // destructor may take long or call this map again, which would deadlock under the lock.
  std::shared_ptr<apache::thrift::TProcessor> released;
  kelda::WriterLock lock(lock_);
  auto found = processors_.find(name);
  if (found == processors_.end()) return;
  released = std::move(found->second);
  processors_.erase(found);
}

std::shared_ptr<apache::thrift::TProcessor> TProcessorMap::lookup(const std::string& name) {
  kelda::ReaderLock lock(lock_);
  auto found = processors_.find(name);
  if (found != processors_.end()) return found->second;
  KELDA_LOG(logger_, LogLevel::trace, "Unable to find processor for service %1%", name);
  lookupFailures_->increment();
  // Once in the life of the process: failures after full start-up point at a
  // protocol or version mismatch between nodes.
  if (lookupFailures_->get() == kWarningThreshold) {
    KELDA_LOG(logger_, LogLevel::warn,
              "GRPC TProcessorMap has had %1% service lookup failures.  Please monitor the "
              "counter %2% for additional occurrences.  Failures here are not expected after "
              "full system initialization and could be an indication of a protocol or version "
              "interoperability problem.",
              lookupFailures_->get(), kCounterName);
  }
  return nullptr;
}

void TProcessorMap::clear() {
  Map released;
  {
    kelda::WriterLock lock(lock_);
    released.swap(processors_);
  }
}

}  // namespace net::grpc
