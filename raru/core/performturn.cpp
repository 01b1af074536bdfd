#include "raru/core/performturn.h"

#include <exception>
#include <utility>

#include "raru/paxos/storage/sqlite/commitgroup.h"

namespace raru {

PerformTurn::PerformTurn(std::shared_ptr<persistence::KeyValueStore> store)
    : logger_(getLogger("raru.backend")), store_(std::move(store)) {}

PerformTurn::~PerformTurn() {
  abandon();
}

void PerformTurn::attach(std::shared_ptr<paxos::sqlite::CommitGroup> group) {
  const std::weak_ptr<PerformTurn> weak = weak_from_this();
  group->setPartner({[weak] {
                       if (const auto turn = weak.lock()) turn->commit();
                     },
                     [weak] {
                       if (const auto turn = weak.lock()) turn->abandon();
                     }});
  group_ = std::move(group);
}

bool PerformTurn::grouping() const {
  const auto group = group_.lock();
  return group && group->grouping();
}

void PerformTurn::begin() {
  const auto group = group_.lock();
  if (!open_) {
    // The group first: its end is posted before anything is written.
    group->join();
    store_->beginTransaction();
    open_ = true;
  }
  try {
    store_->beginSavepoint();
  } catch (const std::exception&) {
    // The performs before it cannot be told apart from a half of it.
    group->fail("a perform could not begin inside it");
    throw;
  }
}

void PerformTurn::end() {
  store_->releaseSavepoint();
}

bool PerformTurn::undo() noexcept {
  try {
    store_->rollbackToSavepoint();
    return true;
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error,
              "A failed perform cannot be undone alone; every perform of the turn fails: %1%",
              e.what());
    if (const auto group = group_.lock()) {
      group->fail("a failed perform could not be undone alone", e.what());
    } else {
      abandon();
    }
    return false;
  }
}

void PerformTurn::hold(Action action, FailureAction onFailure) {
  const auto group = group_.lock();
  if (group && group->open()) {
    group->hold(std::move(action), std::move(onFailure));
    return;
  }
  action();
}

void PerformTurn::settle() noexcept {
  if (!open_) return;
  const auto group = group_.lock();
  if (!group) {
    abandon();
    return;
  }
  try {
    group->settle();
  } catch (const std::exception&) {
    // Logged by the group, which ran the failure actions; the caller goes
    // on over the committed state.
  }
}

void PerformTurn::commit() {
  if (!open_) return;
  store_->commitTransaction();
  open_ = false;
}

void PerformTurn::abandon() noexcept {
  if (!open_) return;
  open_ = false;
  try {
    store_->rollbackTransaction();
  } catch (const std::exception& e) {
    // The store refuses further calls when the rollback left it inside the
    // transaction.
    KELDA_LOG(logger_, LogLevel::error, "Rollback of the performs of a turn failed: %1%", e.what());
  }
}

}  // namespace raru
