// NS.Enterprise.ClientAPI: the Client (placeholder until the wire client lands).
#include "sdk/runtime/errors.h"
#include "sdk/runtime/module_abi.h"
#include "sdk/runtime/object.h"

namespace mra::sdk::modules {
namespace {

void register_types(TypeRegistry& registry) {
  registry.add(TypeBuilder("NS.Enterprise.ClientAPI.Client").build());
}

}  // namespace
}  // namespace mra::sdk::modules

MRA_SDK_DEFINE_MODULE("NS.Enterprise.ClientAPI, Version=4.8.0.926, Culture=neutral, PublicKeyToken=null",
                      mra::sdk::modules::register_types)
