// Compiled by CTest cases that expect it to be refused: a number of the static
// configuration read by key alone, without its declaration in settings.def,
// in each of the ways the static configuration offers (UNDECLARED_READ
// selects one).
#include <string>

#include "common/classlib/staticconfig.h"

int undeclaredRead(const StaticConfig& config) {
#if UNDECLARED_READ == 1
  return getStaticConfigValue<int>("/Net/Messaging/MaxAcceptedPeers", 1024);
#elif UNDECLARED_READ == 2
  return config.getValue<int>("/Net/Messaging/MaxAcceptedPeers", 1024);
#elif UNDECLARED_READ == 3
  return static_cast<int>(config.getValue<bool>("/Raru/CallTracing/Enabled"));
#else
  // The control: a text read by key compiles.
  return static_cast<int>(
      config.getValue<std::string>("/Net/Federation/SecureChannels", "").size());
#endif
}
