#include "net/messaging/queuecounter.h"

#include <stdexcept>

namespace net {
namespace messaging {

boost::intrusive_ptr<Counter> findOrMakeCounter(const std::string& fullName) {
  for (;;) {
    if (auto counter = Counter::find(fullName)) return counter;
    try {
      return makeCounter(0, fullName, 0);
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::logic_error&) {
      // Another thread made it just now (or one of that name is on its way
      // out): look again.
    }
  }
}

}  // namespace messaging
}  // namespace net
