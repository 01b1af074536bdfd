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

#define PAXOS_LOG(logger, level, ...)                                                      \
  do {                                                                                     \
    const auto& paxos_log_logger_ = (logger);                                              \
    const ::LogLevel paxos_log_level_ = (level);                                           \
    if (paxos_log_logger_->isEnabled(paxos_log_level_)) {                                  \
      std::string paxos_log_text_;                                                         \
      bool paxos_log_formatted_ = false;                                                   \
      try {                                                                                \
        paxos_log_text_ = ::raru::paxos::detail::formatRoleText(__VA_ARGS__);              \
        paxos_log_formatted_ = true;                                                       \
      } catch (const boost::io::format_error& paxos_log_error_) {                          \
        KELDA_LOG(paxos_log_logger_, ::LogLevel::error, "%1%", paxos_log_error_.what());   \
      } catch (const std::exception&) {                                                    \
        /* out of memory for a log line: the line is lost, the work goes on */             \
      }                                                                                    \
      if (paxos_log_formatted_) {                                                          \
        KELDA_LOG(paxos_log_logger_, paxos_log_level_, "[%1%] %2%", ::kelda::ndc::whole(), \
                  paxos_log_text_);                                                        \
      }                                                                                    \
    }                                                                                      \
  } while (false)
