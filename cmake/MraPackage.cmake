# The Debian package (`cpack -G DEB` in a build tree, or scripts/package): the program
# directory exactly as `cmake --install` lays it out, under /opt/movra-radio-agent, plus what
# only the package carries: a systemd unit that runs the agent as the system account
# movra-agent, the maintainer scripts, and the copyright, changelog and lintian overrides.
#
# lib/cacert.pem is a link to the system CA bundle in the package rather than a copy taken on
# the build machine, so that updates of ca-certificates reach the agent.

set(MRA_PACKAGE_NAME movra-radio-agent)
set(MRA_PACKAGE_PROGRAM_DIR /opt/movra-radio-agent)
set(MRA_PACKAGE_ACCOUNT movra-agent)
set(MRA_PACKAGE_MAINTAINER "Movra Radio Agent maintainers <radio-agent@movra.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(package_build_dir ${CMAKE_BINARY_DIR}/packaging)

# The packaged unit is the one `movra-radio-agent install` writes, for /opt/movra-radio-agent
# and with the account added, so that both keep the same sandbox.
set(unit_template ${PROJECT_SOURCE_DIR}/packaging/movraradioagent.service.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_template} ${debian_dir}/changelog)
file(READ ${unit_template} unit)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" unit "${unit}")
string(REPLACE "{{PROGRAM_DIR}}" "${MRA_PACKAGE_PROGRAM_DIR}" unit "${unit}")
string(FIND "${unit}" "[Service]\n" service_section)
if(service_section EQUAL -1)
  message(FATAL_ERROR "${unit_template} has no [Service] section to add the account to")
endif()
string(REPLACE "[Service]\n" "[Service]\nUser=${MRA_PACKAGE_ACCOUNT}\nGroup=${MRA_PACKAGE_ACCOUNT}\n" unit "${unit}")
# The package carries the manual page, so its unit can point to it (systemctl status, help).
string(REGEX REPLACE "(\nDescription=[^\n]*\n)" "\\1Documentation=man:movra-radio-agent(8)\n" unit "${unit}")
set(unit "# The Movra Radio Agent as a systemd service, installed by the ${MRA_PACKAGE_NAME} package.
# It runs as ${MRA_PACKAGE_ACCOUNT} from ${MRA_PACKAGE_PROGRAM_DIR}; settings.ini there is the
# administrator's. Changes belong in a drop-in (systemctl edit movraradioagent).
${unit}")
# Written only when it changes, so that a configure leaves the package's inputs alone.
set(unit_file ${package_build_dir}/movraradioagent.service)
set(old_unit "")
if(EXISTS ${unit_file})
  file(READ ${unit_file} old_unit)
endif()
if(NOT old_unit STREQUAL unit)
  file(WRITE ${unit_file} "${unit}")
endif()

# Debian wants the changelog compressed at the highest level and without a time stamp.
execute_process(COMMAND gzip -9n -c ${debian_dir}/changelog
                OUTPUT_FILE ${package_build_dir}/changelog.gz
                RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of ${debian_dir}/changelog failed: ${gzip_result}")
endif()

# The manual page likewise, in the one place man looks whatever the program's directory.
set(man_page ${PROJECT_SOURCE_DIR}/packaging/man/movra-radio-agent.8)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${man_page})
execute_process(COMMAND gzip -9n -c ${man_page}
                OUTPUT_FILE ${package_build_dir}/movra-radio-agent.8.gz
                RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of ${man_page} failed: ${gzip_result}")
endif()

# Installed only for the package: EXCLUDE_FROM_ALL keeps them out of `cmake --install`.
set(doc_dir /usr/share/doc/${MRA_PACKAGE_NAME})
install(FILES ${unit_file}
        DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/copyright ${package_build_dir}/changelog.gz
        DESTINATION ${doc_dir} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME ${MRA_PACKAGE_NAME} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${package_build_dir}/movra-radio-agent.8.gz
        DESTINATION /usr/share/man/man8 COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE "file(CREATE_LINK /etc/ssl/certs/ca-certificates.crt
                               \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/cacert.pem\" SYMBOLIC)"
        COMPONENT deb EXCLUDE_FROM_ALL)

# The simulator and the local receiver are test tools: a package of their own,
# movra-radio-agent-tools, that a production machine never needs.
set(tools_doc_dir /usr/share/doc/${MRA_PACKAGE_NAME}-tools)
install(FILES ${debian_dir}/copyright ${package_build_dir}/changelog.gz
        DESTINATION ${tools_doc_dir} COMPONENT tools_deb EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/lintian-overrides-tools
        DESTINATION /usr/share/lintian/overrides RENAME ${MRA_PACKAGE_NAME}-tools COMPONENT tools_deb EXCLUDE_FROM_ALL)

# Two packages, one per group: the agent (the default component, everything `cmake --install`
# installs but the copied CA bundle and the tools, with the package-only files above) and the
# tools.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified deb tools tools_deb)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP agent)
set(CPACK_COMPONENT_DEB_GROUP agent)
set(CPACK_COMPONENT_TOOLS_GROUP tools)
set(CPACK_COMPONENT_TOOLS_DEB_GROUP tools)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ${MRA_PACKAGE_NAME})
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${MRA_PACKAGE_NAME}-tools)
set(CPACK_DEBIAN_AGENT_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_TOOLS_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "test tools of the Movra radio agent
A dispatch server simulator (dispatch-sim) and a local stand-in for the Movra
REST API (movra-sink), for trying the agent and for its end-to-end tests; never
needed where the agent runs in production. They live in
/opt/movra-radio-agent/tools.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MRA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${MRA_PACKAGE_PROGRAM_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "bridge from a radio dispatch server to the Movra tracking service
An unattended service that logs in to a two-way radio dispatch server through
the vendor's client SDK, turns every event about a known radio into a JSON
observation and posts it to the Movra REST API over HTTPS, with a heartbeat
every 15 seconds.

The program lives in /opt/movra-radio-agent and runs as the system account
movra-agent. It starts once /opt/movra-radio-agent/settings.ini has been
created from settings.ini.example.")
# Run-time dependencies from the binaries; the SDK runtime and modules are the package's own
# (found through their RPATH), so dpkg-shlibdeps is told where they are.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REGEX REPLACE "^/" "" program_dir_relative "${MRA_PACKAGE_PROGRAM_DIR}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${program_dir_relative}/lib)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "adduser, ca-certificates")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA ${debian_dir}/postinst ${debian_dir}/prerm ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
