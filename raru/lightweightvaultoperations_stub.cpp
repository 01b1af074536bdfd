// Stand-ins for the lightweight vault operations, so that the service links
// before its operations do. Every operation answers EOPNOTSUPP (generic).
#include <cerrno>

#include "raru/lightweightraruservice.h"

namespace raru {

namespace {

// EOPNOTSUPP is an errno value, hence the generic category; error codes compare by category as
// well as by number. The value is not zero, so a caller that tests the returned code sees a
// refusal.
boost::system::error_code notYet() {
  return boost::system::error_code(EOPNOTSUPP, boost::system::generic_category());
}

}  // namespace

// The id is unnamed because it is not read: no id is checked or remembered, and a repeated call
// gets the same answer.
boost::system::error_code LightWeightRaruService::createVault(const std::string&) {
  return notYet();
}

boost::system::error_code LightWeightRaruService::destroyVault(const std::string&) {
  return notYet();
}

// The callback is taken by value and dropped on return without being called, so the returned code
// is the whole answer.
boost::system::error_code LightWeightRaruService::readView(const std::string&,
                                                           boost::posix_time::time_duration,
                                                           ReadViewCallback) {
  return notYet();
}

boost::system::error_code LightWeightRaruService::setView(const std::string&, const View&,
                                                          SetViewCallback, bool) {
  return notYet();
}

// As with setView, the callback stays silent. No comparison with the view id limit takes place, so
// the refusal says nothing about the vault's current view.
boost::system::error_code LightWeightRaruService::setViewConditional(const std::string&,
                                                                     const View&, std::int64_t,
                                                                     SetViewConditionalCallback) {
  return notYet();
}

boost::system::error_code LightWeightRaruService::read(const std::string&,
                                                       const std::vector<std::string>&,
                                                       boost::posix_time::time_duration,
                                                       ReadCallback) {
  return notYet();
}

boost::system::error_code LightWeightRaruService::compareAndExecute(const std::string&,
                                                                    const std::vector<Comparator>&,
                                                                    const std::vector<Action>&,
                                                                    CompareAndExecuteCallback) {
  return notYet();
}

// The bool result has no room for an error code, so this one answers false and leaves the caller's
// set as it was.
bool LightWeightRaruService::findStaleBaseVaultRecords(const std::string&, std::set<std::string>&,
                                                       std::uint64_t) {
  return false;
}

// The promise is destroyed here without a value. A future taken from it would report
// std::future_error (broken promise), so a caller has to look at the returned code before it
// waits.
boost::system::error_code LightWeightRaruService::startVaultCleanup(const std::set<std::string>&,
                                                                    const std::string&,
                                                                    std::uint64_t, ErrorPromise) {
  return notYet();
}

// Refuses by itself and does not pass through setView, so giving setView a body does not change
// this answer.
boost::system::error_code LightWeightRaruService::setViewLightWeightOnly(const std::string&,
                                                                         const View&,
                                                                         SetViewCallback, bool) {
  return notYet();
}

boost::system::error_code LightWeightRaruService::compareAndExecuteLightWeightOnly(
    const std::string&, const std::vector<Comparator>&, const std::vector<Action>&,
    CompareAndExecuteCallback) {
  return notYet();
}

boost::system::error_code LightWeightRaruService::setViewInternal(const std::string&, const View&,
                                                                  SetViewCallback, bool,
                                                                  std::uint64_t) {
  return notYet();
}

// The call number is ignored like the other arguments; neither the comparators nor the actions are
// looked at before the refusal.
boost::system::error_code LightWeightRaruService::compareAndExecuteInternal(
    const std::string&, const std::vector<Comparator>&, const std::vector<Action>&,
    CompareAndExecuteCallback, std::uint64_t) {
  return notYet();
}

}  // namespace raru
