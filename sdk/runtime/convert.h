#pragma once

#include <cstdint>
#include <string>

#include "sdk/runtime/value.h"

// System.Convert for SDK values.
namespace mra::sdk::convert {

// Convert.ToInt32: null 0; booleans 0 or 1; integers range-checked (OverflowError); reals
// rounded half to even, range-checked; texts parsed as a decimal integer with optional sign
// and surrounding blanks (FormatError); enumeration values their number. Dates, objects and
// methods: InvalidCastError.
std::int32_t to_int32(const Value& v);
// Convert.ToInt64: as to_int32 with the Int64 range.
std::int64_t to_int64(const Value& v);
// Convert.ToDouble: null 0.0; booleans; numbers; enumeration numbers; texts parsed
// (FormatError). Others: InvalidCastError.
double to_double(const Value& v);
// Convert.ToBoolean: null false; booleans; numbers non-zero; texts "True"/"False" in any case
// (FormatError otherwise). Others: InvalidCastError.
bool to_boolean(const Value& v);
// Convert.ToString: the value's text form ("" for null).
std::string to_string(const Value& v);

}  // namespace mra::sdk::convert
