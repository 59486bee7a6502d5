#include "sdk/runtime/errors.h"

namespace mra::sdk {

// Out-of-line destructors anchor each class's type information in the runtime library, so a
// failure thrown in a module is caught by its type in the host.
SdkError::~SdkError() = default;
HandlerNotAttachedError::~HandlerNotAttachedError() = default;
MemberNotFoundError::~MemberNotFoundError() = default;
InvalidCastError::~InvalidCastError() = default;
FormatError::~FormatError() = default;
OverflowError::~OverflowError() = default;
ArgumentError::~ArgumentError() = default;
TypeNotFoundError::~TypeNotFoundError() = default;
ModuleLoadError::~ModuleLoadError() = default;
WireError::~WireError() = default;
ConnectionError::~ConnectionError() = default;
RemoteError::~RemoteError() = default;

}  // namespace mra::sdk
