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

# Headers every library with enough units precompiles: the standard headers
# nearly every unit includes (in C++20 they come to about 80,000 lines, and
# parsing them was about 40% of a typical library unit's compile time) and
# fmt, which every library reaches through base/diag.h. A library adds its own
# heavy third-party headers with PRECOMPILE. Only headers that are harmless to
# include anywhere belong here: every unit of the target sees them. absl stays
# out: GCC forgets that a header read from a precompiled one is a system
# header and reports absl's inlined-vector false positives (-Warray-bounds),
# and each added header makes every unit's load of the header slower.
set(KESTRIX_LIBRARY_PRECOMPILED_HEADERS
    <algorithm> <array> <cstddef> <cstdint> <functional> <map> <memory> <optional> <set> <span>
    <string> <string_view> <unordered_map> <utility> <variant> <vector> <fmt/format.h>)

# kestrix_library(NAME SOURCES ... [PRECOMPILE header...]) declares one static
# library of ours with the project's warning set and precompiled headers.
function(kestrix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PRECOMPILE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KESTRIX_WARNINGS})
  kestrix_precompile(${name} ${KESTRIX_LIBRARY_PRECOMPILED_HEADERS} ${ARG_PRECOMPILE})
endfunction()

# The test programs compile with flags of their own: most of their compile
# time is code generation for the templates they instantiate, and line tables
# (-g1) at -O1 cost about 60% of what the library's -O2 -g does, while the
# brute-force tests still run at nearly the same speed (the code they drive
# is the library's, built as configured). Only optimised configurations are
# changed; a Debug build keeps its own flags. An empty value keeps the
# configuration's flags for the tests too.
set(KESTRIX_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING
    "Compile options of the test programs in RelWithDebInfo and Release builds")
# Headers every test target precompiles (besides the ones it names itself):
# GoogleTest and the standard headers nearly every test includes.
set(KESTRIX_TEST_PRECOMPILED_HEADERS
    <gtest/gtest.h> <algorithm> <cstdint> <functional> <map> <memory> <optional> <set> <sstream>
    <string> <string_view> <utility> <vector>)
# A target with fewer units than this precompiles nothing: building the
# header costs about as much as compiling a few units does.
set(KESTRIX_PCH_MIN_SOURCES 5)
option(KESTRIX_PCH "Precompile common headers for the libraries and test programs" ON)

# kestrix_tests(NAME SOURCES ... LIBS ... [PRECOMPILE header...]) declares one
# GoogleTest target. PRECOMPILE names the heavy headers (fixtures, the library
# headers most of its units include) to precompile for this target; they are
# then seen by every unit of the target, so they must be include-guarded and
# harmless to include anywhere.
function(kestrix_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRECOMPILE" ${ARGN})
  if(NOT KESTRIX_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Tests may reach a library's private headers, spelled "src/...", so that
  # reaching into internals stands out.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # GCC 12 at -O1 reports some inlined std::string copies as out-of-bounds
  # memcpy (false positives inside libstdc++), hence the two -Wno- flags.
  target_compile_options(${name} PRIVATE ${KESTRIX_WARNINGS}
    "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${KESTRIX_TEST_COMPILE_OPTIONS};-Wno-array-bounds;-Wno-stringop-overflow>")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  kestrix_test_precompile(${name} ${ARG_PRECOMPILE})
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

# Precompiles GoogleTest, the common standard headers and the given headers
# for a test target with enough units.
function(kestrix_test_precompile name)
  set(headers ${KESTRIX_TEST_PRECOMPILED_HEADERS})
  foreach(header IN LISTS ARGN)
    if(header MATCHES "^<")
      list(APPEND headers "${header}")
    else()
      list(APPEND headers "${CMAKE_CURRENT_SOURCE_DIR}/${header}")
    endif()
  endforeach()
  kestrix_precompile(${name} ${headers})
endfunction()

# Precompiles the given headers for a target with enough units. ccache caches
# such units only when it may ignore the macros and time stamps a header was
# precompiled with; the target's compiles get those settings through the
# launcher (for this build only, the user's ccache configuration stays as it
# is).
function(kestrix_precompile name)
  get_target_property(sources ${name} SOURCES)
  list(LENGTH sources count)
  if(count LESS KESTRIX_PCH_MIN_SOURCES OR NOT KESTRIX_PCH)
    return()
  endif()
  target_precompile_headers(${name} PRIVATE ${ARGN})
  if(CCACHE_PROGRAM AND "${CMAKE_CXX_COMPILER_LAUNCHER}" STREQUAL "${CCACHE_PROGRAM}")
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
endfunction()
