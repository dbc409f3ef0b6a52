# kestrix_library(NAME SOURCES ... ) declares one static library of ours with
# the project's warning set; kestrix_tests(NAME SOURCES ...) declares its one
# GoogleTest target. Dependencies are named by each library's own CMakeLists.
# -Wmaybe-uninitialized is left out: GCC 12 reports false positives through
# std::optional at -O2.
set(KESTRIX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-maybe-uninitialized)
# The shared test data sits beside the checkout; a checkout elsewhere (a git
# worktree, say) points the tests at it with -DKESTRIX_SHARED_DATA_DIR=...
set(KESTRIX_SHARED_DATA_DIR "${PROJECT_SOURCE_DIR}/../shared/data" CACHE PATH
    "Shared test data (vocabularies, schema suites) the tests read")

function(kestrix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KESTRIX_WARNINGS})
endfunction()

function(kestrix_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KESTRIX_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Tests may reach a library's private headers, spelled "src/...", so that
  # reaching into internals stands out.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KESTRIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # The interpreter is named only when found: the test discovery drops every
  # property when their list ends in "...-NOTFOUND", and the shared-data path
  # would go with it, silently skipping the real-vocabulary tests. Tests find
  # their helper scripts through KESTRIX_SOURCE_DIR rather than __FILE__,
  # which a compiler cache may rewrite to a path relative to the build
  # directory.
  set(env "KESTRIX_SHARED_DATA=${KESTRIX_SHARED_DATA_DIR}" "KESTRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(Python_EXECUTABLE)
    list(APPEND env "KESTRIX_TEST_PYTHON=${Python_EXECUTABLE}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${env}")
endfunction()
