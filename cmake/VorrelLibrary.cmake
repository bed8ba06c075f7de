# One static library per source folder: every .cpp in the folder belongs to it.
function(vorrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${_srcs} ${_hdrs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest executable per test file in a test folder (named <folder>_<file>).
function(vorrel_test_folder prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  include(GoogleTest)
  foreach(_src ${_srcs})
    get_filename_component(_file ${_src} NAME_WE)
    set(_name ${prefix}_${_file})
    add_executable(${_name} ${_src})
    target_link_libraries(${_name} PRIVATE ${ARG_DEPS} testcommon GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VORREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VORREL_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
