# `cmake --install <build> --prefix <DIR>` of the Windows build makes <DIR> a self-contained
# program directory, as on Linux:
#
#   <DIR>\movra-radio-agent.exe        the agent, linked statically but for the SDK runtime
#   <DIR>\mra_sdk_runtime.dll          the SDK runtime, beside the program where Windows looks
#   <DIR>\trbonet\lib\NS.*.dll         the SDK modules
#   <DIR>\lib\cacert.pem               the build machine's CA bundle, copied at install time
#   <DIR>\tzdata\                      the IANA time zone database with windowsZones.xml
#   <DIR>\settings.ini.example         every settings key, with the logging sections
#   <DIR>\monitoring\                  Prometheus alert rules and a Grafana dashboard
#
# The usual place is C:\Program Files\Movra Radio Agent.

install(TARGETS movra-radio-agent RUNTIME DESTINATION .)
install(TARGETS mra_sdk_runtime RUNTIME DESTINATION . LIBRARY DESTINATION .)
install(TARGETS ${MRA_SDK_MODULE_TARGETS} RUNTIME DESTINATION trbonet/lib LIBRARY DESTINATION trbonet/lib)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/settings.ini.example DESTINATION .)
install(DIRECTORY ${MRA_WINDOWS_TZDATA}/ DESTINATION tzdata)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/monitoring/movra-radio-agent.rules.yml
              ${PROJECT_SOURCE_DIR}/packaging/monitoring/movra-radio-agent.dashboard.json
        DESTINATION monitoring)

# Windows keeps its CA store elsewhere and OpenSSL does not read it: the agent ships a bundle,
# the build machine's as it stands when the program is installed.
find_file(MRA_SYSTEM_CA_BUNDLE NAMES ca-certificates.crt ca-bundle.crt cert.pem
          PATHS /etc/ssl/certs /etc/pki/tls/certs /etc/ssl NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(MRA_SYSTEM_CA_BUNDLE)
  install(FILES ${MRA_SYSTEM_CA_BUNDLE} DESTINATION lib RENAME cacert.pem)
else()
  message(WARNING "No CA bundle found on the build machine; the install will lack lib\\cacert.pem")
endif()
