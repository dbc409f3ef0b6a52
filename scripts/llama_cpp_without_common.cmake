# Included by llama.cpp's own project() when scripts/common.sh installs
# llama-cpp-python (CMAKE_PROJECT_llama.cpp_INCLUDE). The package forces
# llama.cpp's "common" utility library on, but neither installs it into the
# Python package nor loads it: its modules bind libllama through ctypes.
# Switching it off here, after the package's forced setting and before
# llama.cpp reads it, halves the compile.
set(LLAMA_BUILD_COMMON OFF CACHE BOOL "llama.cpp: build common utils library" FORCE)
