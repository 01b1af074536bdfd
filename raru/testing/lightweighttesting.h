// Test helpers for the lightweight vault service's tests: a local time zone
// for the life of a scope, made-up base vaults of views of their own, the
// delegate's conversion registry as a set, and one node's consensus on the
// test roles for a service's core.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/classlib/guid.h"
#include "raru/delegate/picoservicedelegate.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/service/lightweightraruservice.h"
#include "raru/vault/view.h"

namespace raru::testing {

// Local time is `zone` (a TZ value, e.g. "UTC") while it lives; the
// previous TZ (or none) comes back after. Test thread only.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* previous = getenv("TZ")) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A made-up view per digit: this node alone, of the first weight above 1
// whose digest begins with the digit's code in two hexadecimal digits, so that
// the base vaults of made-up views sort as their digits do (as tests expect
// of ids visited in order). Its base vault (baseOf) is one of its own view,
// as the service recognises base vaults, once created with it
// (createTestVault). Any thread.
inline View madeUpView(char digit) {
  static std::mutex mutex;
  static std::map<std::pair<Guid, char>, std::uint32_t> weights;
  const Guid node = getNodeId();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = weights.find({node, digit});
  if (found == weights.end()) {
    static const char kHex[] = "0123456789abcdef";
    const auto code = static_cast<unsigned char>(digit);
    const std::string prefix{kHex[code >> 4], kHex[code & 0x0f]};
    // From 2: this node alone at weight 1 is a plain core vault's view.
    for (std::uint32_t weight = 2;; ++weight) {
      View view;
      view.insert(node, weight);
      if (view.digest().compare(0, 2, prefix) == 0) {
        found = weights.emplace(std::make_pair(node, digit), weight).first;
        break;
      }
    }
  }
  View view;
  view.insert(node, found->second);
  return view;
}
// The digest of the made-up view of `digit`, and its base vault.
inline std::string hashOf(char digit) {
  return madeUpView(digit).digest();
}
inline std::string baseOf(char digit) {
  return baseVaultId(madeUpView(digit));
}

// Creates vault `id` through `core` as the set-view would have: a base
// vault that baseOf names with its made-up view; another base vault whose
// records `records` hold a "_VIEW" of this node (one the core can create)
// with the members of that view; any other vault with this node alone.
inline boost::system::error_code createTestVault(CoreRaruService& core, const std::string& id,
                                                 const KeyValueSet& records = {}) {
  if (isBaseVault(id)) {
    for (int digit = 0x21; digit < 0x7f; ++digit) {
      if (baseOf(static_cast<char>(digit)) == id)
        return core.createVaultWithView(id, madeUpView(static_cast<char>(digit)));
    }
    const auto text = records.find("_VIEW");
    std::optional<View> view;
    try {
      if (text != records.end()) view = View(text->second);
    } catch (const std::exception&) {
      // A made-up text: the vault is created as any other.
    }
    if (view && view->count(getNodeId()) != 0 && CoreRaruService::checkView(*view))
      return core.createVaultWithView(id, *view);
  }
  return core.createVault(id);
}

// The vault ids in `service`'s delegate's conversion registry.
inline std::set<std::string> registeredConversionIds(LightWeightRaruService& service) {
  std::set<std::string> ids;
  RaruServiceDelegate& delegate = service.getDelegate();
  kelda::MutexLock lock(delegate.getMutex());
  for (const auto& entry : delegate.getConversions()) ids.insert(entry.first);
  return ids;
}

// One node's consensus for the core of a service under test: the test roles
// (a command is performed inside its submission unless the test says not),
// in-memory consensus storage and a fake session. Must outlive the services
// made with maker(). Test thread only, but for what the roles' scripts say.
struct TestConsensus {
  TestConsensus() { roles->script(0).performNow = true; }

  // Makes the node's replicator over these and notes the core's loop.
  CoreRaruService::ReplicatorMaker maker() {
    return [this](const Guid& node, boost::shared_ptr<paxos::StateMachineFactory> factory,
                  const std::filesystem::path&, kelda::EventLoop& loop, bool start) {
      coreLoop = &loop;
      return paxos::Replicator::create(
          node, std::move(factory), roles,
          boost::make_shared<paxos::testing::MemoryStorageProvider>(store), sessions, 15, loop,
          start);
    };
  }

  paxos::testing::MemoryStore store;
  boost::shared_ptr<paxos::testing::TestRoleFactory> roles =
      boost::make_shared<paxos::testing::TestRoleFactory>(&store);
  paxos::testing::FakeSessionProvider sessions;
  // The loop of the last core made; null before.
  kelda::EventLoop* coreLoop = nullptr;
};

}  // namespace raru::testing
