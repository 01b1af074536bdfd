#pragma once

#include <string>

#include <boost/format.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/ndc.h"

// Logging of the consensus roles: every line is "[<context>] <message>",
// where <context> is the calling thread's nested diagnostic context (the
// state machine and configuration a handler works for) and <message> the
// formatted text. A text that does not format is logged at error level
// instead, and the operation goes on. Internal to raru/paxos.
namespace raru {
namespace paxos {
namespace detail {

template <typename... Args>
std::string roleText(const char* pattern, const Args&... args) {
  boost::format text(pattern);
  ((void)(text % args), ...);
  return text.str();
}

// Whether a warning about bad input from a peer may be written now: at most
// 20 such lines a minute per kind, so a peer cannot flood the log.
// Lines left out are counted in the next one. Any thread.
enum class PeerWarning { scout, commander };
bool allowPeerWarning(PeerWarning kind, const boost::shared_ptr<KeldaLogger>& logger);
// Back to no line written yet, for tests that look for these warnings.
void resetPeerWarnings();

}  // namespace detail
}  // namespace paxos
}  // namespace raru

// PAXOS_ROLE_LOG(logger, level, pattern, args...): `logger` may be empty (a
// role without a logger logs nothing); the arguments are evaluated only when
// the level is enabled.
#define PAXOS_ROLE_LOG(logger, level, ...)                                               \
  do {                                                                                   \
    const auto& paxosRoleLogger_ = (logger);                                             \
    const ::LogLevel paxosRoleLevel_ = (level);                                          \
    if (paxosRoleLogger_ && paxosRoleLogger_->isEnabled(paxosRoleLevel_)) {              \
      std::string paxosRoleText_;                                                        \
      try {                                                                              \
        paxosRoleText_ = ::raru::paxos::detail::roleText(__VA_ARGS__);                   \
      } catch (const boost::io::format_error& e) {                                       \
        KELDA_LOG(paxosRoleLogger_, ::LogLevel::error, "%1%", e.what());                 \
        break;                                                                           \
      }                                                                                  \
      KELDA_LOG(paxosRoleLogger_, paxosRoleLevel_, "[%1%] %2%", ::kelda::ndc::current(), \
                paxosRoleText_);                                                         \
    }                                                                                    \
  } while (false)
