/*
 * Points the assembly loader at the SDK folder set by the build.
 */
#include "test_objects.h"

namespace mra::testing {

void load_test_assemblies() { trbonet::load_assemblies(MRA_TEST_SDK_LIB_DIR); }

}  // namespace mra::testing
