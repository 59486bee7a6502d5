# Windows x64 cross build with Debian's mingw-w64, run under wine.
#
# The third-party libraries come from the prefix `scripts/windows deps` builds. Its path is taken
# from the cache variable MRA_WINDOWS_PREFIX, else from the environment variable of that name, else
# from `scripts/windows prefix`.
#
# The POSIX thread variants of the compilers are the ones whose libstdc++ has std::thread,
# std::mutex and std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MRA_MINGW_TRIPLE}-windres)

if(NOT DEFINED CMAKE_CXX_STANDARD)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
endif()

# Windows 10 is the oldest system supported. NTDDI_VERSION is given too because some headers
# (date's tz.cpp) otherwise pick an older one of their own, and the SDK wants both or neither.
set(_mra_windows_version "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNTDDI_VERSION=0x0A000000")
set(CMAKE_C_FLAGS_INIT "${_mra_windows_version}")
set(CMAKE_CXX_FLAGS_INIT "${_mra_windows_version}")
unset(_mra_windows_version)

# No mingw runtime DLL next to the programs: libgcc, libstdc++ and winpthread are linked in.
# Without them a program started by wine exits with code 53 and no message.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The prefix. try_compile projects read this file again without the cache, hence the environment.
set(MRA_WINDOWS_PREFIX "$ENV{MRA_WINDOWS_PREFIX}" CACHE PATH
  "Prefix of the cross-built third-party libraries (scripts/windows prefix)")
if(NOT MRA_WINDOWS_PREFIX)
  execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows" prefix
    OUTPUT_VARIABLE _mra_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE _mra_prefix_error
    RESULT_VARIABLE _mra_prefix_result)
  if(NOT _mra_prefix_result EQUAL 0 OR NOT _mra_prefix)
    message(FATAL_ERROR "No Windows dependency prefix: set MRA_WINDOWS_PREFIX or run "
      "scripts/windows deps\n${_mra_prefix_error}")
  endif()
  set(MRA_WINDOWS_PREFIX "${_mra_prefix}" CACHE PATH
    "Prefix of the cross-built third-party libraries (scripts/windows prefix)" FORCE)
  unset(_mra_prefix)
  unset(_mra_prefix_error)
  unset(_mra_prefix_result)
endif()
set(ENV{MRA_WINDOWS_PREFIX} "${MRA_WINDOWS_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MRA_WINDOWS_PREFIX)

# Libraries, headers and CMake packages only from the prefix (and the compiler's own sysroot);
# programs from the build machine.
set(CMAKE_FIND_ROOT_PATH "${MRA_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# FindOpenSSL adds ws2_32 and crypt32, which the static libcrypto needs, only when told it is
# static.
set(OPENSSL_ROOT_DIR "${MRA_WINDOWS_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config sees the prefix's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${MRA_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs and try_run run under wine. The tests choose WINEPREFIX and WINEDEBUG.
find_program(MRA_WINE_EXECUTABLE wine)
if(MRA_WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MRA_WINE_EXECUTABLE}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()

# Targets of the header-only libraries and the rest of the prefix, for include() after project().
set(MRA_WINDOWS_DEPS "${MRA_WINDOWS_PREFIX}/mra-windows-deps.cmake")
