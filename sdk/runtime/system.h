#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

// What the runtime needs of the operating system: loading a module file, naming a thread, the
// local zone's offset.
// A file of posix/ or windows/ implements it, chosen by the build.
namespace mra::sdk::system {

// The file a module of that name is loaded from: "<name>.so" or "<name>.dll".
std::string module_file_name(std::string_view name);

// An open module file. Never closed while its code may run: the loader keeps every module
// that registered types for the life of the process.
class SharedLibrary {
 public:
  // Throws std::runtime_error with the system's reason when the file cannot be loaded.
  explicit SharedLibrary(const std::filesystem::path& path);
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // Unloads it, unless release() was called.
  ~SharedLibrary();

  // The exported C function of that name, or null.
  void* symbol(const char* name) const;
  // Keeps the file loaded for good.
  void release() { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
};

// The machine's local zone's offset from UTC at `t` (TZ honoured), in seconds east.
long utc_offset_seconds(std::time_t t);

// Names the calling thread in the system's thread list (cut to what the system keeps).
void name_this_thread(std::string_view name);

}  // namespace mra::sdk::system
