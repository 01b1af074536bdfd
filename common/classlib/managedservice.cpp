/*
 * Takes over the service's name, then refuses an empty one.
 */
#include "common/classlib/managedservice.h"

#include <stdexcept>
#include <utility>

ManagedService::ManagedService(std::string name) : name_(std::move(name)) {
  if (name_.empty()) throw std::invalid_argument(name_);
}
