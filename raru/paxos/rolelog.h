#pragma once

#include <string>

#include <boost/format.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/ndc.h"

// The log line of a consensus role: "[<every context text, outermost first>] <message>",
// the message formatted from a "%1%"-style pattern and its arguments.
//
// PAXOS_LOG(logger, level, pattern, args...)
//
// Tests the level first and formats nothing when it is off. A pattern that
// does not fit its arguments is logged at error level, with the caller's
// source location, in place of the line; the caller goes on. Never throws.
namespace raru {
namespace paxos {
namespace detail {

template <typename... Args>
std::string formatRoleText(const char* pattern, const Args&... args) {
  boost::format format(pattern);
  ((void)(format % args), ...);
  return format.str();
}

}  // namespace detail

// The formatted text; the bare pattern when it does not fit its arguments,
// so that a line about bad input is still written. Throws std::bad_alloc.
template <typename... Args>
std::string formatRoleTextOr(const char* pattern, const Args&... args) {
  try {
    return detail::formatRoleText(pattern, args...);
  } catch (const boost::io::format_error&) {
    return pattern;
  }
}

}  // namespace paxos
}  // namespace raru

#define PAXOS_LOG(logger, level, ...)                                                  \
  do {                                                                                 \
    const auto& paxosLogLogger_ = (logger);                                            \
    const ::LogLevel paxosLogLevel_ = (level);                                         \
    if (paxosLogLogger_->isEnabled(paxosLogLevel_)) {                                  \
      std::string paxosLogText_;                                                       \
      bool paxosLogFormatted_ = false;                                                 \
      try {                                                                            \
        paxosLogText_ = ::raru::paxos::detail::formatRoleText(__VA_ARGS__);            \
        paxosLogFormatted_ = true;                                                     \
      } catch (const boost::io::format_error& paxosLogError_) {                        \
        KELDA_LOG(paxosLogLogger_, ::LogLevel::error, "%1%", paxosLogError_.what());   \
      } catch (const std::exception&) {                                                \
        /* out of memory for a log line: the line is lost, the work goes on */         \
      }                                                                                \
      if (paxosLogFormatted_) {                                                        \
        KELDA_LOG(paxosLogLogger_, paxosLogLevel_, "[%1%] %2%", ::kelda::ndc::whole(), \
                  paxosLogText_);                                                      \
      }                                                                                \
    }                                                                                  \
  } while (false)
