# Every third-party dependency comes from the system's packages; nothing is
# downloaded at configure or build time.
find_package(Threads REQUIRED)
find_package(TBB REQUIRED COMPONENTS tbb)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(absl REQUIRED)
find_package(mimalloc REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# BLAKE3: Debian 13 ships a C library; Debian 12 only ships the reference C
# sources inside the Rust crate package, which we compile into a small
# static target (portable code plus the x86-64 SIMD kernels).
find_library(BLAKE3_LIBRARY NAMES blake3)
find_path(BLAKE3_INCLUDE_DIR NAMES blake3.h)
if(BLAKE3_LIBRARY AND BLAKE3_INCLUDE_DIR)
  add_library(kestrix_blake3 INTERFACE)
  target_link_libraries(kestrix_blake3 INTERFACE ${BLAKE3_LIBRARY})
  target_include_directories(kestrix_blake3 SYSTEM INTERFACE ${BLAKE3_INCLUDE_DIR})
else()
  file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 BLAKE3_C_DIR)
  if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.c")
    message(FATAL_ERROR "BLAKE3 C sources not found: install libblake3-dev or librust-blake3-dev")
  endif()
  set(_blake3_sources ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c
                      ${BLAKE3_C_DIR}/blake3_portable.c)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    list(APPEND _blake3_sources
         ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
         ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
    add_library(kestrix_blake3 STATIC ${_blake3_sources})
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    list(APPEND _blake3_sources ${BLAKE3_C_DIR}/blake3_neon.c)
    add_library(kestrix_blake3 STATIC ${_blake3_sources})
    target_compile_definitions(kestrix_blake3 PRIVATE BLAKE3_USE_NEON=1)
  else()
    add_library(kestrix_blake3 STATIC ${_blake3_sources})
    target_compile_definitions(kestrix_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41
                               BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  target_include_directories(kestrix_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
  set_target_properties(kestrix_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
