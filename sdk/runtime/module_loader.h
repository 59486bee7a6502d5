#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mra::sdk {

// A loaded module ("assembly"): the name it was loaded by, its full assembly name
// ("NS.Shared, Version=4.8.0.926, Culture=neutral, PublicKeyToken=null") and its file
// (empty for a platform module).
struct Module {
  std::string name;
  std::string full_name;
  std::filesystem::path path;
};

// Loads the module `name` from `folder` (the file "<folder>/<name>.so", "<name>.dll" on Windows), checks its exports,
// and lets it register its types into registry(). Loading a name that is already loaded
// returns the loaded module. Platform module names ("System", "System.Collections",
// "System.Runtime") are built into the runtime and need no file.
// Throws ModuleLoadError: no such file, a file that cannot be opened, a file without the
// module exports or of another module ABI, or a registration that fails.
Module load_module(const std::filesystem::path& folder, std::string_view name);

// A platform module by name; throws ModuleLoadError for a name that is not one.
Module load_system_module(std::string_view name);

// Every module loaded so far, in load order.
std::vector<Module> loaded_modules();

}  // namespace mra::sdk
