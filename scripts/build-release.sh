# shellcheck shell=bash
# Sourced: builds tarvolin-v2v for a real run (Release, no sanitizers, no tests).
#   tool=$(build_release ROOT BUILD_DIR [CMAKE_ARG...])
#       configures (with any further cmake arguments, e.g. -DTARVOLIN_RUN_LOG_DIR=...)
#       and builds in BUILD_DIR; prints the path of the built binary
build_release() {
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARVOLIN_BUILD_TESTS=OFF \
    -DTARVOLIN_SANITIZE=OFF -DTARVOLIN_WERROR=OFF "$@" >/dev/null
  cmake --build "$dir" --target tarvolin-v2v -j "$(nproc)" >/dev/null
  echo "$dir/src/tarvolin-v2v"
}
