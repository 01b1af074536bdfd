#pragma once

#include "raru/setview/setviewstate.h"

namespace raru {

// Where a set-view starts: decides the first step or refuses the request.
// A vault this node does not map is refused (Raru 2) before anything is
// created or written.
class SetViewInitialState : public SetViewState {
 public:
  boost::system::error_code onSetViewRequest(SetViewStateMachine& machine) override;
  // The two ways on: create and configure the new base vault, or move the
  // vault into the known one. Each returns the request's immediate answer.
  virtual boost::system::error_code createNewBaseVault(SetViewStateMachine& machine);
  virtual boost::system::error_code useExistingNewBaseVault(SetViewStateMachine& machine);

  // The one instance.
  static SetViewInitialState& instance();

 protected:
  SetViewInitialState() : SetViewState("SetViewInitialState") {}

 private:
  static SetViewInitialState instance_;
};

}  // namespace raru
