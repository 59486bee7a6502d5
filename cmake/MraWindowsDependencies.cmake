# The Windows build's third-party packages: the prefix that scripts/windows deps cross-builds
# from Debian's source packages, under the names the Linux build finds them by.
if(NOT MRA_WINDOWS_PREFIX OR NOT EXISTS "${MRA_WINDOWS_PREFIX}/mra-windows-deps.cmake")
  message(FATAL_ERROR "No Windows dependency prefix (run scripts/windows deps, or configure with "
    "cmake/toolchains/mingw-w64-x86_64.cmake)")
endif()
include("${MRA_WINDOWS_PREFIX}/mra-windows-deps.cmake")

# Debian's pkg-config name for GeographicLib, which the workers link.
add_library(PkgConfig::GEOGRAPHICLIB INTERFACE IMPORTED)
target_link_libraries(PkgConfig::GEOGRAPHICLIB INTERFACE GeographicLib::GeographicLib)

# The header-only httplib, with TLS, as the tools and tests use it.
add_library(mra_httplib INTERFACE)
target_compile_definitions(mra_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(mra_httplib INTERFACE httplib::httplib OpenSSL::SSL OpenSSL::Crypto Threads::Threads ws2_32
                                            crypt32)

if(MRA_BUILD_TESTS)
  include(GoogleTest)
endif()
