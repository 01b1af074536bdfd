#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>
#include <boost/operators.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"

// The pieces every vault state machine is made of: a named machine
// (BaseStateMachine), named stateless states (State) and the template that
// binds a machine to one family of states and moves it between them with a
// logged transition (StateMachine<S, N>).
//
// A family declares its events as virtual handlers on its state base class;
// the machine forwards each event to the handler of its current state,
// which acts on the machine it is given and picks the next state through
// the machine's state accessors. States hold no per-machine data: each
// concrete state class has one process-wide instance, built during static
// initialisation, shared by every machine of the family.
//
// Threads: the framework takes no lock. A machine and its transitions
// belong to one thread at a time (the event loop of the service that owns
// it); the shared state objects are immutable and usable from any thread.

// The root of every state: a name and two hooks that do nothing. Two states
// are equal only when they are the same object.
class BaseStateMachine;

class State : public boost::equality_comparable<State>, private boost::noncopyable {
 public:
  virtual ~State() = 0;

  // A copy of the name given to the constructor.
  virtual std::string name() const { return name_; }

  // Run by StateMachine::transition: onExit on the old state while it is
  // still current, onEntry on the new state once it is current, with the
  // machine that moves and the state it leaves (onEntry) or enters
  // (onExit). A family's state casts the machine to its family's machine
  // class. These do nothing.
  virtual void onEntry(BaseStateMachine& machine, State& previous);
  virtual void onExit(BaseStateMachine& machine, State& next);

  friend bool operator==(const State& a, const State& b) { return &a == &b; }
  friend std::ostream& operator<<(std::ostream& out, const State& state) {
    return out << state.name_;
  }

 protected:
  explicit State(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
};

inline State::~State() = default;
inline void State::onEntry(BaseStateMachine&, State&) {}
inline void State::onExit(BaseStateMachine&, State&) {}

// The root of every machine: a name.
class BaseStateMachine : private boost::noncopyable {
 public:
  virtual ~BaseStateMachine() = 0;

  // A copy of the name given to the constructor.
  virtual std::string name() const { return name_; }

 protected:
  explicit BaseStateMachine(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
};

inline BaseStateMachine::~BaseStateMachine() = default;

// A machine of the state family `S` (a class derived from State). The
// integer argument is 1 in every use and changes nothing.
//
// The logger is the one named after the machine (getLogger(name)), so
// every machine of one class logs to one logger.
template <class S, int N>
class StateMachine : public BaseStateMachine {
 public:
  ~StateMachine() override = 0;

  // "SM=\"<name>\", curState=\"<state name>\"".
  virtual std::string toString() const {
    return "SM=\"" + name() + "\", curState=\"" + current_->name() + "\"";
  }

  // The current state (one of the family's shared instances).
  virtual S& currentState() const { return *current_; }

  // Moves the machine to `next`: onExit of the current state (still
  // current), then `next` becomes current, the debug line "<name> changed
  // state from <old> to <new>", then onEntry of `next` with the old state.
  // A transition to the current state itself only warns "<name> is ignoring
  // a self transition in state <state>": neither hook runs. Throws what a
  // hook throws; the log lines never throw.
  virtual void transition(S& next) {
    if (&next == current_) {
      KELDA_LOG(logger_, LogLevel::warn, "%1% is ignoring a self transition in state %2%", name(),
                next.name());
      return;
    }
    S& previous = *current_;
    previous.onExit(*this, next);
    current_ = &next;
    KELDA_LOG(logger_, LogLevel::debug, "%1% changed state from %2% to %3%", name(),
              previous.name(), next.name());
    next.onEntry(*this, previous);
  }

 protected:
  // Names the machine, takes its logger and makes `initial` current without
  // running its onEntry.
  StateMachine(const std::string& name, S& initial)
      : BaseStateMachine(name), logger_(getLogger(name)), current_(&initial) {}

  const boost::shared_ptr<KeldaLogger>& logger() const { return logger_; }

 private:
  const boost::shared_ptr<KeldaLogger> logger_;
  S* current_;  // never null
};

template <class S, int N>
StateMachine<S, N>::~StateMachine() = default;
