# Compiles through ccache when it is installed, so a fresh clone on a machine that has built the
# project before (CI runs where the same code was just built) compiles from the cache.
#
# The cache lives outside the checkout, in MRA_CCACHE_DIR (default
# ${XDG_CACHE_HOME:-~/.cache}/movra-radio-agent/ccache). Paths under the source folder are hashed
# relative to it (base_dir) and the working folder is left out of the hash (hash_dir), so a clone
# in another folder hits the same entries. A launcher set by the caller is kept; without ccache
# the build runs as before, only slower.
option(MRA_CCACHE "Compile through ccache when it is installed" ON)
if(NOT MRA_CCACHE OR CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_C_COMPILER_LAUNCHER)
  return()
endif()
find_program(MRA_CCACHE_PROGRAM ccache)
if(NOT MRA_CCACHE_PROGRAM)
  message(STATUS "ccache not found: compiling without a cache")
  return()
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(mra_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(mra_cache_home "$ENV{HOME}/.cache")
endif()
set(MRA_CCACHE_DIR "${mra_cache_home}/movra-radio-agent/ccache" CACHE PATH "ccache's folder for this project")
# Four build trees with debug information outgrow ccache's 5 GB default and would evict each other.
set(MRA_CCACHE_MAXSIZE "16G" CACHE STRING "Largest size of MRA_CCACHE_DIR")

set(launcher ${CMAKE_COMMAND} -E env
    CCACHE_DIR=${MRA_CCACHE_DIR} CCACHE_MAXSIZE=${MRA_CCACHE_MAXSIZE}
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
    ${MRA_CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
message(STATUS "Compiling through ccache, cache in ${MRA_CCACHE_DIR}")
