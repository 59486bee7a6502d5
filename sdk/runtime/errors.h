#pragma once

#include <stdexcept>
#include <string>

namespace mra::sdk {

// The SDK's own failure family. Everything the runtime, the modules and the Client throw
// derives from SdkError, so a caller can tell an SDK failure from its own.
class SdkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~SdkError() override;
};

// Removing an event handler that is not attached. The agent's safe_remove ignores exactly this.
class HandlerNotAttachedError : public SdkError {
 public:
  using SdkError::SdkError;
  ~HandlerNotAttachedError() override;
};

// Reading, writing or calling a member that the object does not have.
class MemberNotFoundError : public SdkError {
 public:
  using SdkError::SdkError;
  ~MemberNotFoundError() override;
};

// A value of the wrong kind for a conversion or an accessor (System.InvalidCastException).
class InvalidCastError : public SdkError {
 public:
  using SdkError::SdkError;
  ~InvalidCastError() override;
};

// Text that does not parse as the number asked for (System.FormatException).
class FormatError : public SdkError {
 public:
  using SdkError::SdkError;
  ~FormatError() override;
};

// A number outside the target type's range (System.OverflowException).
class OverflowError : public SdkError {
 public:
  using SdkError::SdkError;
  ~OverflowError() override;
};

// Arguments that match no constructor or method signature, or are out of range.
class ArgumentError : public SdkError {
 public:
  using SdkError::SdkError;
  ~ArgumentError() override;
};

// A namespace-qualified type or enumeration name that is not registered.
class TypeNotFoundError : public SdkError {
 public:
  using SdkError::SdkError;
  ~TypeNotFoundError() override;
};

// A module that cannot be found, opened, or that lacks the module exports.
class ModuleLoadError : public SdkError {
 public:
  using SdkError::SdkError;
  ~ModuleLoadError() override;
};

// Wire JSON that does not describe a value (bad "$date", unknown "$enum", too deep, ...).
class WireError : public SdkError {
 public:
  using SdkError::SdkError;
  ~WireError() override;
};

// The link to the dispatch server: cannot connect, a timeout, the connection ended under a call.
class ConnectionError : public SdkError {
 public:
  using SdkError::SdkError;
  ~ConnectionError() override;
};

// A call the server answered with "ok": false; what() is the server's error text.
class RemoteError : public SdkError {
 public:
  using SdkError::SdkError;
  ~RemoteError() override;
};

}  // namespace mra::sdk
