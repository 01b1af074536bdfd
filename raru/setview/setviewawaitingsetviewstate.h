#pragma once

#include "raru/setview/setviewstate.h"

namespace raru {

// Waiting for the core to give a newly created base vault its view.
class SetViewAwaitingSetViewState : public SetViewState {
 public:
  void onSetViewResult(SetViewStateMachine& machine,
                       const boost::system::error_code& error) override;

  // The one instance.
  static SetViewAwaitingSetViewState& instance();

 protected:
  SetViewAwaitingSetViewState() : SetViewState("SetViewAwaitingSetViewState") {}

 private:
  static SetViewAwaitingSetViewState instance_;
};

}  // namespace raru
