// NS.Time: DateTimeEx, the SDK's wrapper of a date that travels as its UTC instant.
#include "sdk/runtime/errors.h"
#include "sdk/runtime/module_abi.h"
#include "sdk/runtime/object.h"

namespace mra::sdk::modules {
namespace {

void register_types(TypeRegistry& registry) {
  // The class has a single constructor form: exactly one date, with no variant without arguments.
  registry.add(TypeBuilder("NS.Time.DateTimeEx")
                   .data_constructor([](Object& self, Args args) {
                     expect_arg_count(args, 1, "DateTimeEx(DateTime)");
                     // A null is refused here as well, since its kind is not Date, and so are
                     // texts that merely look like a date.
                     if (args[0].kind() != Value::Kind::Date) {
                       throw ArgumentError("DateTimeEx(DateTime): argument 1 must be System.DateTime, not " +
                                           args[0].type_name());
                     }
                     // Only the result of to_universal() is stored; the date as it was passed in
                     // is not kept beside it.
                     self.set("UtcDateTime", args[0].as_date().to_universal());
                   })
                   .build());
}

}  // namespace
}  // namespace mra::sdk::modules

MRA_SDK_DEFINE_MODULE("NS.Time, Version=4.8.0.926, Culture=neutral, PublicKeyToken=null",
                      mra::sdk::modules::register_types)
