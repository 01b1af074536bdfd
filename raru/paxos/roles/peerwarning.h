#pragma once

#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"

namespace raru {
namespace paxos {
namespace detail {

// Whether a warning about a peer's answer that a Scout or Commander drops
// may be written now: at most 20 such lines a minute per kind, so that a
// peer cannot flood the log. Lines left out are counted in the next one.
// Process-wide: a Commander lives for one slot, so a limiter of its own
// would bound nothing. False for an empty logger. Any thread.
enum class PeerWarning { scout, commander };
bool allowPeerWarning(PeerWarning kind, const boost::shared_ptr<KeldaLogger>& logger);
// Back to no line written yet, for tests that look for these warnings.
void resetPeerWarnings();

}  // namespace detail
}  // namespace paxos
}  // namespace raru
