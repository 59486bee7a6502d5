#pragma once

#include <string>
#include <vector>

namespace mra::workers {

// An input of a state machine. The six inputs are single shared instances compared by
// identity: an Action built anew with a known name matches nothing.
class Action {
 public:
  explicit Action(std::string name) : name_(std::move(name)) {}
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  const std::string& name() const { return name_; }
  const std::string& text() const { return name_; }

  static const Action online;    // "radio online"
  static const Action offline;   // "radio offline"
  static const Action move;      // "move"
  static const Action alarmOn;   // "alarm on"
  static const Action alarmOff;  // "alarm off"
  static const Action message;   // "message"

 private:
  std::string name_;
};

// An abstract state: a bare State has neither an entry hook nor transitions.
class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  virtual ~State() = default;

  // The class name in lower case: "online", "offline", "alarm".
  virtual std::string text() const { return "state"; }
  // The entry hook, called each time the state becomes (or stays) current.
  virtual void run() const;
  // The successor for `input`; no side effect.
  virtual const State& next(const Action& input) const;
};

class Online final : public State {
 public:
  std::string text() const override { return "online"; }
  void run() const override {}
  const State& next(const Action& input) const override;
};

class Offline final : public State {
 public:
  std::string text() const override { return "offline"; }
  void run() const override {}
  const State& next(const Action& input) const override;
};

class Alarm final : public State {
 public:
  std::string text() const override { return "alarm"; }
  void run() const override {}
  const State& next(const Action& input) const override;
};

// A machine holding its current state; the radio actor reads `currentState` directly.
class StateMachine {
 public:
  explicit StateMachine(const State& initial);
  virtual ~StateMachine() = default;

  void run(const Action& input);
  void runAll(const std::vector<const Action*>& inputs);
  // True when the current state is that very instance.
  bool iz(const State& state) const { return currentState == &state; }
  // "<ClassName> (<state>)", e.g. "RadioState (offline)".
  std::string text() const;

  const State* currentState;

 protected:
  virtual std::string class_name() const { return "StateMachine"; }
};

// A radio's machine: offline, online or alarm; starts offline.
class RadioState final : public StateMachine {
 public:
  RadioState();

  static const Online online;
  static const Offline offline;
  static const Alarm alarm;

 protected:
  std::string class_name() const override { return "RadioState"; }
};

}  // namespace mra::workers
