# Removes from a source list the files that lie in a sub-folder with a
# CMakeLists.txt of its own: such a folder is a target of its own.
function(vesk_drop_nested_targets list_var)
  set(kept "")
  foreach(source IN LISTS ${list_var})
    get_filename_component(dir "${source}" DIRECTORY)
    set(nested FALSE)
    while(NOT dir STREQUAL CMAKE_CURRENT_SOURCE_DIR AND NOT dir STREQUAL "" AND NOT dir STREQUAL "/")
      if(EXISTS "${dir}/CMakeLists.txt")
        set(nested TRUE)
        break()
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    if(NOT nested)
      list(APPEND kept "${source}")
    endif()
  endforeach()
  set(${list_var} "${kept}" PARENT_SCOPE)
endfunction()

# vesk_library(<target> DEPS <targets...>)
# Builds one static library from the .cpp files of the calling folder (and its
# sub-folders), with the project root on the include path so that headers are
# included as "core/guest_memory.h".
function(vesk_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  vesk_drop_nested_targets(sources)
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
  vesk_drop_nested_targets(sources)
  # -DVESK_TEST_ONLY=name_test builds only the test files whose names match.
  if(VESK_TEST_ONLY)
    list(FILTER sources INCLUDE REGEX "(${VESK_TEST_ONLY})")
    if(NOT sources)
      return()
    endif()
  endif()
  add_executable(${target} ${sources} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
