/*
 * Tracks whether a radio is online, offline or in alarm. StateMachine::run() asks the current
 * state for its successor, stores it and calls its entry hook. States and actions are shared
 * instances compared by address, so transitions create no objects.
 */
#include "workers/state_machine.h"

#include <stdexcept>

namespace mra::workers {

const Action Action::online{"radio online"};
const Action Action::offline{"radio offline"};
const Action Action::move{"move"};
const Action Action::alarmOn{"alarm on"};
const Action Action::alarmOff{"alarm off"};
const Action Action::message{"message"};

const Online RadioState::online{};
const Offline RadioState::offline{};
const Alarm RadioState::alarm{};

void State::run() const { throw std::logic_error("run not implemented"); }

const State& State::next(const Action&) const { throw std::logic_error("next not implemented"); }

// Inputs other than these two keep the radio online.
const State& Online::next(const Action& input) const {
  if (&input == &Action::offline) return RadioState::offline;
  if (&input == &Action::alarmOn) return RadioState::alarm;
  return RadioState::online;
}

const State& Offline::next(const Action& input) const {
  // Movement, a message or a cleared alarm also brings the radio online, without an online input.
  if (&input == &Action::online || &input == &Action::alarmOff || &input == &Action::message ||
      &input == &Action::move) {
    return RadioState::online;
  }
  if (&input == &Action::alarmOn) return RadioState::alarm;
  return RadioState::offline;
}

const State& Alarm::next(const Action& input) const {
  // Only clearing the alarm leaves this state, and always to online.
  if (&input == &Action::alarmOff) return RadioState::online;
  return RadioState::alarm;
}

// The initial state's entry hook runs here too, so a bare State makes construction throw.
StateMachine::StateMachine(const State& initial) : currentState(&initial) { currentState->run(); }

void StateMachine::run(const Action& input) {
  // The successor is stored first, so its own hook runs, even when the state stays the same.
  currentState = &currentState->next(input);
  currentState->run();
}

void StateMachine::runAll(const std::vector<const Action*>& inputs) {
  for (const Action* input : inputs) run(*input);
}

std::string StateMachine::text() const { return class_name() + " (" + currentState->text() + ")"; }

RadioState::RadioState() : StateMachine(offline) {}

}  // namespace mra::workers
