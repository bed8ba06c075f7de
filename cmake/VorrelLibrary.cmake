# The sanitizer and fuzz trees of the CI build the same libraries again with
# their own flags; merged sources build them faster there. The plain tree keeps
# one object per file, so a source that misses an include still fails to build.
option(VORREL_LIB_UNITY "Compile each library from merged batches of its sources" OFF)

# One static library per source folder: every .cpp in the folder belongs to it.
function(vorrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT _srcs)
    # A folder that has only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs} ${_hdrs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(VORREL_LIB_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # A source included into a merged one counts as a header to g++, which then
    # warns about members whose types are file-local.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The tests of a test folder (named <folder>_<file> per file): by default one
# GoogleTest executable per folder, <folder>_tests, so a build compiles gtest's
# headers once per folder and links seven test programs instead of one per file.
# ctest still lists and runs every test case on its own. A file with its own
# main() keeps its own executable. VORREL_TEST_PER_FILE builds one executable per
# file instead, for a build of only some test programs (the ThreadSanitizer run).
option(VORREL_TEST_PER_FILE "One test executable per test file instead of one per test folder" OFF)
# A test folder's program compiled from a few merged sources instead of one per
# test file: the shared fixture headers and their templates are then compiled a
# few times per folder instead of once per file. A change to one test file
# recompiles its batch, so the CI build turns this on and a working tree need not.
option(VORREL_TEST_UNITY "Compile each test folder's program from merged batches of its test files" OFF)
set(VORREL_TEST_UNITY_BATCH 6 CACHE STRING "Test files per merged source with VORREL_TEST_UNITY")

function(vorrel_test_folder prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  include(GoogleTest)
  set(_folded)
  foreach(_src ${_srcs})
    file(STRINGS ${_src} _own_main REGEX "^int main\\(")
    if(VORREL_TEST_PER_FILE OR _own_main)
      get_filename_component(_file ${_src} NAME_WE)
      vorrel_test_program(${prefix}_${_file} SOURCES ${_src} DEPS ${ARG_DEPS})
    else()
      list(APPEND _folded ${_src})
    endif()
  endforeach()
  if(_folded)
    vorrel_test_program(${prefix}_tests SOURCES ${_folded} DEPS ${ARG_DEPS})
    # gtest and the standard headers most test files include, parsed once per
    # folder instead of once per file.
    target_precompile_headers(${prefix}_tests PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <cerrno> <chrono> <condition_variable> <cstdint> <cstring>
      <deque> <filesystem> <fstream> <functional> <list> <map> <memory> <mutex> <optional> <random>
      <set> <sstream> <string> <thread> <vector>)
    # Inlined from a precompiled header, std::string's copies lose their
    # system-header status and g++ 12 reports its known -Warray-bounds and
    # -Wstringop-overflow false positives on them.
    target_compile_options(${prefix}_tests PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
    if(VORREL_TEST_UNITY)
      vorrel_test_unity_groups(${prefix}_tests ${_folded})
    endif()
  endif()
endfunction()

# Merges the test files of a folded test program in groups of at most
# VORREL_TEST_UNITY_BATCH. Only files with the same file-scope using-directives
# share a group: fixture namespaces declare helpers with equal names, which the
# directives of one file would make ambiguous in another.
function(vorrel_test_unity_groups target)
  set(_keys)
  foreach(_src ${ARGN})
    file(STRINGS ${_src} _uses REGEX "^using namespace ")
    list(SORT _uses)
    string(MD5 _key "${_uses}")
    if(NOT _key IN_LIST _keys)
      list(APPEND _keys ${_key})
      set(_files_${_key})
    endif()
    list(APPEND _files_${_key} ${_src})
  endforeach()
  set(_k 0)
  foreach(_key ${_keys})
    math(EXPR _k "${_k} + 1")
    list(LENGTH _files_${_key} _n)
    # As many groups as the batch size needs, filled evenly.
    math(EXPR _groups "(${_n} + ${VORREL_TEST_UNITY_BATCH} - 1) / ${VORREL_TEST_UNITY_BATCH}")
    set(_i 0)
    foreach(_src ${_files_${_key}})
      math(EXPR _group "${_i} * ${_groups} / ${_n}")
      set_source_files_properties(${_src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${_k}_${_group}")
      math(EXPR _i "${_i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Included into a merged source, a test file counts as a header to g++, which
  # then warns about every test whose fixture class is file-local.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(vorrel_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testcommon testwatchdog GTest::gtest GTest::gtest_main)
  # gtest's assertion macros inside an unbraced if
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  # The file name of the test program, for tests of what a program finds out
  # about itself.
  target_compile_definitions(${name} PRIVATE VORREL_TEST_PROGRAM="${name}")
  # In the sanitizer trees the test code itself is built without optimisation: it
  # compiles in about a fifth less time, and the libraries under test keep the
  # tree's -O1, which is where the checks and the time go.
  if(NOT VORREL_SANITIZE STREQUAL "")
    target_compile_options(${name} PRIVATE -O0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
