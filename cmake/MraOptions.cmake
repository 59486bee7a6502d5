# One interface target carries the language level and the warning flags of our own code.
add_library(mra_options INTERFACE)
target_compile_features(mra_options INTERFACE cxx_std_20)
target_compile_options(mra_options INTERFACE -Wall -Wextra -Wpedantic)
# g++ 12 reports -Wrestrict inside libstdc++'s std::string concatenation at -O2 and above
# (GCC bug 105329), a false positive that would make -Werror builds depend on the optimiser.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(mra_options INTERFACE -Wno-restrict)
endif()
if(MRA_WERROR)
  target_compile_options(mra_options INTERFACE -Werror)
endif()

# mra_include_folder(<target> <as> <folder>): makes <folder>'s headers, included as
# "<as>/<file>.h", the target's one public include folder. The include root is a folder of the
# target's own in the build tree, <build>/include/<target>, holding only a link <as> -> <folder>:
# whoever links the target sees its headers, and a library that includes the headers of one it
# does not link fails to compile. Nothing installs the links (the install rules name files and
# targets, never this folder).
function(mra_include_folder target as folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${as} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${root}/${as} RESULT failure SYMBOLIC)
  if(failure)
    message(FATAL_ERROR "Cannot link ${root}/${as} to ${folder}: ${failure}")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# mra_library(<name> SOURCES ... DEPS ...): a subsystem library whose headers are included
# as "<subsystem>/<file>.h", <subsystem> being the name of its folder under src/.
function(mra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  get_filename_component(subsystem ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  mra_include_folder(${name} ${subsystem} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE mra_options ${ARG_PRIVATE_DEPS})
endfunction()

# The labels of the tests a build tree defines and builds. The sanitizer presets name only the
# labels they run, so they compile nothing they would not test.
set(MRA_TEST_LABELS "unit;concurrency;e2e;package" CACHE STRING "Labels of the tests to build")

# mra_test_wanted(<label> <var>): sets <var> to whether this tree builds tests of <label>.
function(mra_test_wanted label var)
  if(label IN_LIST MRA_TEST_LABELS)
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# mra_test(<name> SOURCES ... DEPS ... [LABEL unit|concurrency|e2e] [PROPERTIES ...]): one gtest
# executable per subsystem. "concurrency" executables also run under TSan; "e2e" ones only in the
# plain build. PROPERTIES are further ctest properties of each of its tests.
# Returns without a target when the tree does not build the label (callers check with
# if(TARGET <name>)). Every test executable is a dependency of the target mra_tests.
function(mra_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  set(label unit)
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  mra_test_wanted(${label} wanted)
  if(NOT wanted)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE mra_options mra_test_support ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_dependencies(mra_tests ${name})
  # A cross-built test program lists its tests when ctest runs, under the emulator and the
  # test run's environment, not at build time.
  set(discovery)
  if(CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES LABELS ${label} TIMEOUT 120 ${ARG_PROPERTIES}
                       DISCOVERY_TIMEOUT 60 ${discovery})
endfunction()
