#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/classlib/counter.h"

namespace net {
namespace messaging {

// The registered counter of `fullName`, made (scope 0, value 0) when there is
// none. Several threads may ask for the same name at once; all get the one
// counter. Throws std::invalid_argument for a name a counter cannot have.
boost::intrusive_ptr<Counter> findOrMakeCounter(const std::string& fullName);

}  // namespace messaging
}  // namespace net
