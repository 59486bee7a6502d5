# `cmake --install <build> --prefix <DIR>` makes <DIR> a self-contained program directory:
#
#   <DIR>/movra-radio-agent            the agent (RPATH $ORIGIN/lib)
#   <DIR>/lib/libmra_sdk_runtime.so    the SDK runtime
#   <DIR>/lib/cacert.pem               the system CA bundle, copied at install time
#   <DIR>/trbonet/lib/NS.*.so          the SDK modules (RPATH $ORIGIN/../../lib)
#   <DIR>/settings.ini.example         every settings key, with the logging sections
#   <DIR>/movraradioagent.service.in   the systemd unit that `movra-radio-agent install` writes
#   <DIR>/monitoring/                  Prometheus alert rules and a Grafana dashboard
#   <DIR>/tools/dispatch-sim, <DIR>/tools/movra-sink
#
# The usual place is /opt/movra-radio-agent.

install(TARGETS movra-radio-agent RUNTIME DESTINATION .)
install(TARGETS mra_sdk_runtime LIBRARY DESTINATION lib)
install(TARGETS ${MRA_SDK_MODULE_TARGETS} LIBRARY DESTINATION trbonet/lib)
# The test tools: a component of their own, packaged apart from the agent (MraPackage).
install(TARGETS dispatch-sim movra-sink RUNTIME DESTINATION tools COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/settings.ini.example
              ${PROJECT_SOURCE_DIR}/packaging/movraradioagent.service.in
        DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/monitoring/movra-radio-agent.rules.yml
              ${PROJECT_SOURCE_DIR}/packaging/monitoring/movra-radio-agent.dashboard.json
        DESTINATION monitoring)

# The agent verifies the Movra service against lib/cacert.pem; by default that is the
# machine's own CA bundle as it stands when the program is installed.
find_file(MRA_SYSTEM_CA_BUNDLE NAMES ca-certificates.crt ca-bundle.crt cert.pem
          PATHS /etc/ssl/certs /etc/pki/tls/certs /etc/ssl NO_DEFAULT_PATH)
if(MRA_SYSTEM_CA_BUNDLE)
  # A component of its own: the Debian package links to the bundle instead (MraPackage).
  install(FILES ${MRA_SYSTEM_CA_BUNDLE} DESTINATION lib RENAME cacert.pem COMPONENT ca_bundle)
else()
  message(WARNING "No system CA bundle found; the install will lack lib/cacert.pem "
                  "(install the ca-certificates package, or put a bundle there by hand)")
endif()
