# vesk_library(<target> DEPS <targets...>)
# Builds one static library from the .cpp files of the calling folder (and its
# sub-folders), with the project root on the include path so that headers are
# included as "core/guest_memory.h".
function(vesk_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  add_library(${target} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# vesk_test(<target> DEPS <targets...>)
# One GoogleTest program per layer, built from the .cpp files of the calling
# folder; every case is registered with CTest.
function(vesk_test target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # -DVESK_TEST_ONLY=name_test builds only the test files whose names match.
  if(VESK_TEST_ONLY)
    list(FILTER sources INCLUDE REGEX "(${VESK_TEST_ONLY})")
  endif()
  add_executable(${target} ${sources} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
