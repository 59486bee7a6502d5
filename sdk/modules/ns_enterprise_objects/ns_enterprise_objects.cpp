// NS.Enterprise.Objects: users, devices, fixes, notifications and their enumerations.
#include "sdk/runtime/errors.h"
#include "sdk/runtime/module_abi.h"
#include "sdk/runtime/object.h"
#include "sdk/runtime/wire.h"

namespace mra::sdk::modules {
namespace {

using Members = std::vector<std::pair<std::string, std::int64_t>>;

// A data class whose instances the server sends; made here with no arguments.
TypePtr data_class(std::string full_name) {
  // The constructor only checks that no arguments were given and sets no members, so a fresh
  // instance starts without any from here.
  return TypeBuilder(std::move(full_name))
      .data_constructor([](Object&, Args args) { expect_arg_count(args, 0, "constructor"); })
      .build();
}

// Records the constructor's Int32 arguments, so the object goes on the wire as that call.
void record_ctor(Object& self, Args args, std::string_view what) {
  // The list is completed before it is stored, so if arg_int32 throws on a later argument, the
  // slot is not left with half a call.
  std::vector<Value> copy;
  for (std::size_t i = 0; i < args.size(); ++i) copy.emplace_back(arg_int32(args, i, what));
  self.set_hidden(wire::CTOR_SLOT, List::make("System.Int32", std::move(copy)));
}

// Adds this module's classes and enumerations to the registry. Classes with behaviour of their own
// are built in place; those that only carry data come from data_class.
void register_types(TypeRegistry& registry) {
  registry.add(TypeBuilder("NS.Enterprise.Objects.Users.UserInfo")
                   .data_constructor([](Object& self, Args args) {
                     constexpr std::string_view what = "UserInfo(userName, password)";
                     // With no arguments the object is left without a UserName or Password, which
                     // differs from passing two nulls: those are stored as nulls.
                     if (args.empty()) return;
                     expect_arg_count(args, 2, what);
                     // Both arguments are checked before either is stored, so a refused call sets
                     // nothing. The message does not repeat the values, one of which is the
                     // password.
                     for (std::size_t i = 0; i < 2; ++i) {
                       if (!args[i].is_null() && args[i].kind() != Value::Kind::Text) {
                         throw ArgumentError(std::string(what) + ": arguments must be texts");
                       }
                     }
                     self.set("UserName", args[0]);
                     // Never a member: the password must not show in dumps or on the wire.
                     self.set_hidden("Password", args[1]);
                   })
                   .build());
  registry.add(std::make_shared<const EnumType>("NS.Enterprise.Objects.Users.ClientInitFlags",
                                                Members{{"Empty", 0}}, true));

  registry.add(TypeBuilder("NS.Enterprise.Objects.Devices.Device")
                   .data_constructor([](Object& self, Args args) {
                     constexpr std::string_view what = "Device(int, int)";
                     // A Device made without arguments records no constructor call and has no ID,
                     // so the equality below never matches it until an ID is set.
                     if (args.empty()) return;
                     expect_arg_count(args, 2, what);
                     record_ctor(self, args, what);
                     // The ID is the second argument: Device(7, 42) records the call as 7, 42 and
                     // gets the ID 42.
                     self.set("ID", arg_int32(args, 1, what));
                   })
                   .method("Update", "Void Update(NS.Enterprise.Objects.Devices.Device)",
                           [](Object& self, Args args) -> Value {
                             expect_arg_count(args, 1, "Update");
                             auto other = arg_object(args, 0, "Update");
                             // Refused before any member is touched.
                             if (!other) throw ArgumentError("Update: the device must not be null");
                             // A merge, not a replacement: members of the other device are added
                             // or overwrite those here, and members it lacks stay as they are. The
                             // ID is taken over like the rest, so updating from a device with
                             // another ID changes what this one equals.
                             for (auto& [name, value] : other->properties()) self.set(name, std::move(value));
                             return Value();
                           })
                   .equality([](const Object& a, const Object& b) {
                     // Two devices are equal when their IDs are, whatever their other members
                     // hold. A missing ID on either side, or a null one on the left, gives false,
                     // so two devices without an ID do not count as the same one.
                     auto ia = a.try_get("ID");
                     auto ib = b.try_get("ID");
                     return ia && ib && !ia->is_null() && *ia == *ib;
                   })
                   .build());
  registry.add(TypeBuilder("NS.Enterprise.Objects.Devices.DeviceCommand")
                   .data_constructor([](Object& self, Args args) {
                     constexpr std::string_view what = "DeviceCommand(int)";
                     // Unlike Device, there is no form without arguments: an empty call fails this
                     // check.
                     expect_arg_count(args, 1, what);
                     record_ctor(self, args, what);
                   })
                   .build());
  // Each value is a single bit and there is no member for 0, so a state of 0 has no name here.
  registry.add(std::make_shared<const EnumType>(
      "NS.Enterprise.Objects.Devices.UIDeviceState",
      Members{{"OnlineGps", 1}, {"OnlineNoGps", 2}, {"Offline", 4}, {"OnlineBeaconDetected", 8}}));
  // The values are distinct powers of two, so a sum stands for one combination only: 5 is Active
  // with PolicyMode. A new member needs a free bit, the next being 64.
  registry.add(std::make_shared<const EnumType>(
      "NS.Enterprise.Objects.Devices.DeviceState",
      Members{{"None", 0}, {"Active", 1}, {"GpsActive", 2}, {"PolicyMode", 4}, {"Locked", 8}, {"GpsTrigger", 16},
              {"LockWait", 32}},
      true));
  registry.add(data_class("NS.Enterprise.Objects.Devices.DeviceStateInfo"));

  registry.add(data_class("NS.Enterprise.Objects.Reports.Filters.GPSCorrectParams"));
  registry.add(data_class("NS.Enterprise.Objects.Reports.HistoryEntry"));
  registry.add(data_class("NS.Enterprise.Objects.GPS.GPSInfo"));
  registry.add(data_class("NS.Enterprise.Objects.GPS.MapEvent"));
  // Consecutive numbers, not bits: 3 is Alarm and not Info together with Warn.
  registry.add(std::make_shared<const EnumType>("NS.Enterprise.Objects.Notifications.SeverityLevel",
                                                Members{{"None", 0}, {"Info", 1}, {"Warn", 2}, {"Alarm", 3}}));
  registry.add(data_class("NS.Enterprise.Objects.Notifications.NotifyMessage"));
  registry.add(data_class("NS.Enterprise.Objects.Notifications.NotifyChangeStatusMessage"));
  registry.add(data_class("NS.Enterprise.Objects.Workflow.WorkflowResult"));
}

}  // namespace
}  // namespace mra::sdk::modules

// register_types has internal linkage, so this line must stay in the same source file. That
// linkage is also what lets other modules use the same function name without a clash.
MRA_SDK_DEFINE_MODULE("NS.Enterprise.Objects, Version=4.8.0.926, Culture=neutral, PublicKeyToken=null",
                      mra::sdk::modules::register_types)
