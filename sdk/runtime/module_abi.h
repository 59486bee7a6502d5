#pragma once

// What a module exports, with C linkage, for the loader:
//   const char* ns_assembly_full_name(void);          its full assembly name
//   int ns_module_abi_version(void);                  MRA_SDK_MODULE_ABI_VERSION it was built with
//   void ns_register_types(mra::sdk::TypeRegistry*);  adds its types to the registry
// A module source defines them with one line:
//   MRA_SDK_DEFINE_MODULE("NS.Time, Version=4.8.0.926, Culture=neutral, PublicKeyToken=null",
//                         register_types);
// where register_types is a function `void register_types(mra::sdk::TypeRegistry&)`.

#include "sdk/runtime/registry.h"

#define MRA_SDK_MODULE_ABI_VERSION 1

// sdk_export.h, from the system's folder (posix/ or windows/), says how a shared object or a
// DLL exports a symbol.
#include "sdk_export.h"

#define MRA_SDK_EXPORT extern "C" MRA_SDK_EXPORT_ATTRIBUTE

#define MRA_SDK_DEFINE_MODULE(FULL_NAME, REGISTER)                                    \
  MRA_SDK_EXPORT const char* ns_assembly_full_name() { return FULL_NAME; }            \
  MRA_SDK_EXPORT int ns_module_abi_version() { return MRA_SDK_MODULE_ABI_VERSION; }   \
  MRA_SDK_EXPORT void ns_register_types(::mra::sdk::TypeRegistry* registry) {         \
    REGISTER(*registry);                                                              \
  }
