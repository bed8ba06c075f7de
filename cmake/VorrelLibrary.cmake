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
endfunction()

# The tests of a test folder (named <folder>_<file> per file): by default one
# GoogleTest executable per folder, <folder>_tests, so a build compiles gtest's
# headers once per folder and links seven test programs instead of one per file.
# ctest still lists and runs every test case on its own. A file with its own
# main() keeps its own executable. VORREL_TEST_PER_FILE builds one executable per
# file instead, for a build of only some test programs (the ThreadSanitizer run).
option(VORREL_TEST_PER_FILE "One test executable per test file instead of one per test folder" OFF)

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
  endif()
endfunction()

function(vorrel_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testcommon GTest::gtest GTest::gtest_main)
  # gtest's assertion macros inside an unbraced if
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  # The file name of the test program, for tests of what a program finds out
  # about itself.
  target_compile_definitions(${name} PRIVATE VORREL_TEST_PROGRAM="${name}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
