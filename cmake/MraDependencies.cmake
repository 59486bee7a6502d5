# Third-party packages, all from Debian. Their headers are included as system headers
# through the imported targets, so -Werror applies to our code only.
if(WIN32)
  # Cross-built from Debian's sources by scripts/windows deps; the toolchain names the file.
  include(MraWindowsDependencies)
  return()
endif()
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(date REQUIRED)
find_package(OpenSSL REQUIRED)
# The metrics registry and its text exposition; the status endpoint serves it itself.
find_package(prometheus-cpp CONFIG REQUIRED COMPONENTS core)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GEOGRAPHICLIB REQUIRED IMPORTED_TARGET geographiclib)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian ships cpp-httplib split: the header declares, libcpp-httplib.so implements.
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
add_library(mra_httplib INTERFACE)
target_include_directories(mra_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
# A backlog that holds 64 connects at once: with the default 5, parallel connects lose SYNs
# and each one lost costs the client a 1 s retransmit.
target_compile_definitions(mra_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_LISTEN_BACKLOG=64)
target_link_libraries(mra_httplib INTERFACE ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(MRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(MRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
