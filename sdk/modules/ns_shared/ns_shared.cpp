// NS.Shared: the connection parameters and the common enumerations.
#include "sdk/runtime/errors.h"
#include "sdk/runtime/module_abi.h"
#include "sdk/runtime/object.h"

namespace mra::sdk::modules {
namespace {

// Adds one class, which holds a host and a port, and two enumerations to the registry.
void register_types(TypeRegistry& registry) {
  registry.add(TypeBuilder("NS.Shared.Network.NetworkConnectionParam")
                   .data_constructor([](Object& self, Args args) {
                     constexpr std::string_view what = "NetworkConnectionParam(host, port)";
                     // Without arguments neither Host nor Port is set. That is not the same as
                     // passing a null host, which sets Host to null and still requires a port.
                     if (args.empty()) return;
                     expect_arg_count(args, 2, what);
                     // A missing host stays null, as the SDK takes it.
                     if (!args[0].is_null() && args[0].kind() != Value::Kind::Text) {
                       throw ArgumentError(std::string(what) + ": the host must be a text");
                     }
                     self.set("Host", args[0]);
                     // arg_int32 gets the index and the signature text along with the arguments,
                     // so the port is fetched as an Int32 while the host above is checked by hand.
                     self.set("Port", arg_int32(args, 1, what));
                   })
                   .build());
  // The numbers are spelled out, so reordering the list does not change a value; renumbering a
  // member would.
  registry.add(std::make_shared<const EnumType>(
      "NS.Shared.Common.ObjectType",
      std::vector<std::pair<std::string, std::int64_t>>{{"Unknown", 0},
                                                        {"Device", 1},
                                                        {"GPSInfo", 2},
                                                        {"NotifyMessage", 3},
                                                        {"NotifyChangeStatusMessage", 4},
                                                        {"ConnectionArgs", 5}}));
  // Add is 0, so a zero value here means an addition and not the absence of an action.
  registry.add(std::make_shared<const EnumType>(
      "NS.Shared.Common.ChangeAction",
      std::vector<std::pair<std::string, std::int64_t>>{
          {"Add", 0}, {"Remove", 1}, {"ItemChanged", 2}, {"MuchChanges", 3}}));
}

}  // namespace
}  // namespace mra::sdk::modules

// Names the module and its registration function, which is local to this source file and so has to
// be referred to from here.
MRA_SDK_DEFINE_MODULE("NS.Shared, Version=4.8.0.926, Culture=neutral, PublicKeyToken=null",
                      mra::sdk::modules::register_types)
