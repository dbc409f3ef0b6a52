# Shared setup for the project's commands: system packages, the project-local
# virtual environment with CPython 3.13, and the Python packages. Every step
# is skipped when it is already done, so repeated runs are quick.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
APT_PACKAGES=(build-essential ninja-build pkg-config ccache libzstd-dev libtbb-dev nlohmann-json3-dev
              libfmt-dev libabsl-dev libgtest-dev libbenchmark-dev libmimalloc-dev libicu-dev libre2-dev)
# What building the module and running it needs.
PY_BUILD_PACKAGES=(scikit-build-core nanobind numpy cmake ninja)
# lark, jsonschema, gguf and llama-cpp-python are test dependencies: lark's
# grammars and parser are the reference the grammar readers and the GLR
# runtime are checked against, jsonschema validates the strings our JSON
# Schema grammars generate, and Vocab.from_llama_cpp is checked on a small
# vocabulary-only model written with gguf and loaded by llama-cpp-python.
# Only scripts/test installs them, while kestrix builds (see
# start_test_packages).
PY_TEST_PACKAGES=(pytest lark jsonschema gguf llama-cpp-python)
# llama-cpp-python compiles llama.cpp when it is installed. The tests only
# load a vocabulary, so what the package never loads is not built: the
# multimodal library (loaded only by its image-chat module) and llama.cpp's
# "common" library (built, but not installed or loaded: see the .cmake
# file). Together they are about half of the compile. The build uses every
# core unless the caller set a level.
LLAMA_CPP_CMAKE_ARGS="-DLLAVA_BUILD=OFF -DCMAKE_PROJECT_llama.cpp_INCLUDE=$ROOT/scripts/llama_cpp_without_common.cmake"

log() { printf '[kestrix] %s\n' "$*" >&2; }

ensure_apt_packages() {
  local missing=()
  local pkgs=("${APT_PACKAGES[@]}")
  # BLAKE3: Debian 13 has a C library; Debian 12 has the C sources in the
  # Rust crate package.
  if apt-cache show libblake3-dev >/dev/null 2>&1; then pkgs+=(libblake3-dev); else pkgs+=(librust-blake3-dev); fi
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing system packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    # The BLAKE3 choice above needs a fresh package list on a new machine.
    if ! dpkg-query -W -f='${Status}' libblake3-dev 2>/dev/null | grep -q "install ok installed" &&
       ! dpkg-query -W -f='${Status}' librust-blake3-dev 2>/dev/null | grep -q "install ok installed"; then
      if apt-cache show libblake3-dev >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libblake3-dev >/dev/null
      else
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq librust-blake3-dev >/dev/null
      fi
    fi
  fi
}

find_python313() {
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
    if [ -n "$v" ] && [ -x "$(pyenv root)/versions/$v/bin/python3.13" ]; then
      echo "$(pyenv root)/versions/$v/bin/python3.13"
      return
    fi
  fi
  if command -v python3.13 >/dev/null 2>&1; then
    # pyenv shims answer even when 3.13 is not the selected version.
    if python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      command -v python3.13
      return
    fi
  fi
  log "CPython 3.13 not found (looked in pyenv and for python3.13 on PATH)"
  exit 1
}

ensure_venv() {
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    local py
    py=$(find_python313)
    log "creating $VENV with $py"
    rm -rf "$VENV"
    "$py" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
  fi
  install_missing_py_packages "${PY_BUILD_PACKAGES[@]}"
}

install_missing_py_packages() {
  local missing=()
  for p in "$@"; do
    "$VENV/bin/python" -m pip show -q "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing Python packages: ${missing[*]}"
    CMAKE_ARGS="$LLAMA_CPP_CMAKE_ARGS ${CMAKE_ARGS:-}" \
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
      "$VENV/bin/python" -m pip install -q "${missing[@]}"
  fi
}

# Installs the test packages in the background: on a new machine
# llama-cpp-python compiles llama.cpp for minutes, and it needs nothing of
# ours, so it builds while kestrix builds. wait_test_packages joins it
# before the first test runs (the C++ tests also use lark). The two pip
# processes touch different packages: kestrix's editable install is
# --no-deps.
TEST_PACKAGES_PID=""
start_test_packages() {
  install_missing_py_packages "${PY_TEST_PACKAGES[@]}" &
  TEST_PACKAGES_PID=$!
}
wait_test_packages() {
  if [ -n "$TEST_PACKAGES_PID" ]; then
    local pid="$TEST_PACKAGES_PID"
    TEST_PACKAGES_PID=""
    wait "$pid" || { log "installing the test packages failed"; exit 1; }
  fi
}

# Builds and installs the package into the venv (editable, with a kept build
# directory so rebuilds are incremental), in the one build tree both
# scripts/run and scripts/test use: build/dev, RelWithDebInfo, configured
# with the C++ tests so that the two commands never reconfigure it to and
# fro. Arguments name the targets to build; none builds everything (the
# tests too). The module of this tree carries the test hooks (see
# python/src/CMakeLists.txt): private names no user code reaches; a wheel
# (`pip install .`) is built without them.
DEV_BUILD="$ROOT/build/dev"
install_package() {
  local args=(-Cbuild-dir="$DEV_BUILD" -Ccmake.build-type=RelWithDebInfo -Ccmake.define.KESTRIX_BUILD_TESTS=ON)
  if (($#)); then args+=(-Cbuild.targets="$(IFS=';'; echo "$*")"); fi
  log "building kestrix in $DEV_BUILD${*:+ (targets: $*)}"
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps -e "$ROOT" "${args[@]}"
}

setup_all() {
  ensure_apt_packages
  ensure_venv
  export PATH="$VENV/bin:$PATH"
  export CMAKE_GENERATOR=Ninja
}
