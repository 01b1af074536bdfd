#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <thrift/TProcessor.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"

namespace net::grpc {

// The Thrift processors of group RPC by service name (exact, case-sensitive).
// Look-ups share the lock; changes take it exclusively. Failed look-ups are
// counted in the process-wide counter "grpc-service-lookup-failures"; the
// 5000th failure of the process logs one warning.
//
// Thread-safety: any thread.
class TProcessorMap {
 public:
  static constexpr std::uint64_t kWarningThreshold = 5000;
  static const char* const kCounterName;

  // Finds the failure counter, or registers it when no other map has (the
  // counter is process-wide). Throws what makeCounter throws.
  TProcessorMap();
  ~TProcessorMap();
  TProcessorMap(const TProcessorMap&) = delete;
  TProcessorMap& operator=(const TProcessorMap&) = delete;

  // Inserts the pair when `name` is absent: true; false and no change when
  // present.
  bool add(const std::string& name, std::shared_ptr<apache::thrift::TProcessor> processor)
      EXCLUDES(lock_);
  // Erases `name` if present.
  void remove(const std::string& name) EXCLUDES(lock_);
  // The processor of `name`; empty (and the failure counted) when none.
  std::shared_ptr<apache::thrift::TProcessor> lookup(const std::string& name) EXCLUDES(lock_);
  // Removes every registration; the processors are released after the lock.
  void clear() EXCLUDES(lock_);

  const boost::intrusive_ptr<Counter>& lookupFailures() const { return lookupFailures_; }

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<apache::thrift::TProcessor>>;

  const boost::shared_ptr<KeldaLogger> logger_;
  const boost::intrusive_ptr<Counter> lookupFailures_;
  kelda::SharedMutex lock_;
  Map processors_ GUARDED_BY(lock_);
};

}  // namespace net::grpc
