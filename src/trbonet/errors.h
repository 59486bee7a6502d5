#pragma once

#include <stdexcept>

namespace mra::trbonet {

// The radio-system adapter's failure family.
class TrbonetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A vendor object that cannot be read into a record: null or of another kind, a member whose
// conversion failed, or a member the post-processing needs that is absent.
class ReadError : public TrbonetError {
 public:
  using TrbonetError::TrbonetError;
};

// A value the conversion refuses on principle: a time without a zone handed to the SDK.
class ValueError : public TrbonetError {
 public:
  using TrbonetError::TrbonetError;
};

// The vendor assemblies could not be loaded, or a type or enumeration member the agent needs
// is missing from them. Start-up cannot go on.
class AssemblyError : public TrbonetError {
 public:
  using TrbonetError::TrbonetError;
};

// The "trbonet" settings cannot make a connection attempt (section or port missing or bad).
class SettingsMissingError : public TrbonetError {
 public:
  using TrbonetError::TrbonetError;
};

}  // namespace mra::trbonet
