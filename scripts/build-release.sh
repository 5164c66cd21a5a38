# shellcheck shell=bash
# Sourced: builds tarvolin-v2v for a real run (Release, no sanitizers, no tests).
#   tool=$(build_release ROOT BUILD_DIR)   configures and builds in BUILD_DIR; prints the
#                                          path of the built binary
build_release() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DTARVOLIN_BUILD_TESTS=OFF \
    -DTARVOLIN_SANITIZE=OFF -DTARVOLIN_WERROR=OFF >/dev/null
  cmake --build "$2" --target tarvolin-v2v -j "$(nproc)" >/dev/null
  echo "$2/src/tarvolin-v2v"
}
