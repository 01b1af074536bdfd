#pragma once

#include <string>

#include "common/classlib/guid.h"
#include "common/classlib/perfstats.h"

// Invocation latency histograms of group RPC clients: one profiling point per
// calling thread name, target, service and method, measured only while the
// setting "/Net/Grpc/EnableInvocationHistogram" is true and the profiling
// table collects.
namespace net::grpc {

class GenericInvocation;

// The setting, read on the first call of the process and kept. Throws
// std::bad_cast (and keeps nothing) when its text does not convert to bool.
// Any thread.
bool histogramEnabled();

// Forgets the kept setting, so that the next histogramEnabled() reads it
// again. Tests only.
void forgetHistogramSettingForTesting();

// The point name: the thread name, the first 12 characters of the target's
// text form, the service and the method each brought to exactly 10
// characters (cut, or filled with NUL characters), joined by commas and
// copied as a C string of at most 39 characters (it ends at the first NUL).
std::string latencyPointName(const char* threadName, const Guid& target, const std::string& service,
                             const std::string& method);

// Finds or creates the histogram point of `invocation` for the calling
// thread in the process-wide table; null when the table is full.
kelda::PerfStats::CollectionPoint* makeLatencyPoint(const GenericInvocation& invocation);

// Logs at info level the full names behind `pointName` and the last frames of
// the calling stack.
void logLatencyPointOrigin(const GenericInvocation& invocation, const std::string& pointName);

}  // namespace net::grpc
