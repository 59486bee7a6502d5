# mra_windows_resources(<target> DESCRIPTION <text> ORIGINAL_NAME <file name> [MESSAGES <dir>]):
# the Windows resources of a program or DLL of ours: the version resource (the project's version,
# the product and company names, `DESCRIPTION`, `ORIGINAL_NAME`) and the application manifest.
# MESSAGES names the folder of the message table windmc made (event_messages.rc and its .bin),
# compiled in too.
set(MRA_WINDOWS_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)

function(mra_windows_resources target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;ORIGINAL_NAME;MESSAGES" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(MRA_RC_FILE_TYPE VFT_APP)
    # CREATEPROCESS_MANIFEST_RESOURCE_ID: the process's own manifest.
    set(MRA_RC_MANIFEST_ID 1)
  else()
    set(MRA_RC_FILE_TYPE VFT_DLL)
    # ISOLATIONAWARE_MANIFEST_RESOURCE_ID: the manifest a DLL is loaded with.
    set(MRA_RC_MANIFEST_ID 2)
  endif()
  set(MRA_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(MRA_RC_ORIGINAL_NAME "${ARG_ORIGINAL_NAME}")
  get_filename_component(MRA_RC_INTERNAL_NAME "${ARG_ORIGINAL_NAME}" NAME_WE)
  set(MRA_RC_MANIFEST ${MRA_WINDOWS_RESOURCES_DIR}/application.manifest)
  set(MRA_RC_MESSAGES "")
  set(depends ${MRA_RC_MANIFEST})
  if(ARG_MESSAGES)
    set(MRA_RC_MESSAGES "#include \"event_messages.rc\"")
    list(APPEND depends ${ARG_MESSAGES}/event_messages.rc)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${MRA_WINDOWS_RESOURCES_DIR}/version_info.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # windres finds the message table's .bin through the include folders, and the build sees no
  # file a resource script names: both are told here.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${depends}")
  if(ARG_MESSAGES)
    set_property(SOURCE ${rc} APPEND PROPERTY INCLUDE_DIRECTORIES ${ARG_MESSAGES})
  endif()
endfunction()
