#pragma once

#include <exception>
#include <stdexcept>

namespace mra::agent {

// The agent application's failure family: settings the application cannot run with, and
// states it cannot work in.
class AgentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings section "movra_service" is missing or holds a value the application cannot use.
class AgentSettingsError : public AgentError {
 public:
  using AgentError::AgentError;
};

// A console interrupt, thrown out of the monitor's cycle, which it abandons. Not an
// AgentError, so that a handler of failures does not take the operator's interrupt for one.
class KeyboardInterrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

}  // namespace mra::agent
