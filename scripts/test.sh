#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds tarvolin-v2v with sanitizers and runs every test.
# With CI=true, anything that was skipped (a ctest case, the fleet test, any phase that
# says SKIPPED) fails the command at the end, naming it: a green CI run ran everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOLIN_BUILD_DIR:-$root/build/test}
jobs=$(nproc)
started=$SECONDS
# Prints how long the part that just ended took.
phase_done() {
  echo "test.sh: $1 done after $((SECONDS - started)) s"
}

skipped=()
# phase NAME COMMAND...: runs the command, its output shown and kept; each line of it that
# says "SCRIPT: SKIPPED..." is noted for the end.
phase() {
  local name=$1 log line
  shift
  log=$build/phase-logs/${name//[^[:alnum:]]/-}.log
  mkdir -p "$build/phase-logs"
  "$@" 2>&1 | tee "$log"
  while IFS= read -r line; do
    skipped+=("$name: $line")
  done < <(grep -E '^[[:alnum:]_.-]+: SKIPPED' "$log" || true)
  phase_done "$name"
}

bash "$root/scripts/install-deps.sh"

# Every script, the sourced ones included, before anything runs one.
shopt -s globstar
shellcheck -x "$root"/scripts/*.sh "$root"/bench/*.sh "$root"/fuzz/*.sh "$root"/tests/**/*.sh
phase_done "shellcheck"
# The Ansible collection: yamllint, and ansible-lint's production profile, on every file.
(cd "$root/contrib/ansible" && yamllint -s . && ansible-lint --profile production --nocolor)
phase_done "ansible-lint"

# KVM or TCG for the libguestfs appliance and the guests the tests boot.
# shellcheck source=accel-probe.sh
source "$root/scripts/accel-probe.sh"
accel_choose

# shellcheck source=libvirt-host.sh
source "$root/scripts/libvirt-host.sh"
moved=()  # the copies of the second fleet run
cleanup() {
  if [ ${#moved[@]} -gt 0 ]; then rm -rf "${moved[@]}"; fi
  libvirt_down
}
trap cleanup EXIT
libvirt_up
phase_done "set-up"

# The test build of CMakePresets.json (sanitizers, -Werror, line tables only: all the
# sanitizers' reports need, at half the compile time of full debug information), with the
# tool's logs inside whichever build folder this is.
(cd "$root" && cmake --preset test -B "$build" \
  -DTARVOLIN_RUN_LOG_DIR="$build/test-logs/v2v" \
  -DTARVOLIN_APP_LOG_DIR="$build/test-logs")
cmake --build "$build" -j "$jobs"
phase_done "build"
# gtest_discover_tests marks a case that calls GTEST_SKIP as Skipped (its
# SKIP_REGULAR_EXPRESSION); ctest lists those, and disabled cases, under "did not run".
ctest --test-dir "$build" --output-on-failure -j "$jobs" 2>&1 | tee "$build/ctest.log"
while IFS= read -r line; do
  skipped+=("ctest: ${line#"${line%%[![:space:]]*}"}")
done < <(sed -n '/^The following tests did not run:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$build/ctest.log")
phase_done "ctest"

# The fleet playbook against this host, with the test build of the tool.
phase "ansible playbook test" \
  bash "$root/tests/playbook/ansible-test.sh" "$build/src/tarvolin-v2v" "$build/test-logs"
# The same playbook over SSH against four KVM hosts in namespaces of their own, one lost.
phase "fleet test" \
  bash "$root/tests/fleet/fleet-test.sh" "$build/src/tarvolin-v2v" "$build/test-logs"
# Once more from where the hosts mount private folders, whose view must not hide the test:
# the checkout copied under /tmp, the tool under /root, both in paths with spaces (the log
# folder is the build's, wherever that is). A few minutes, far less than a second build.
moved_copy=$(mktemp -d "/tmp/tarvolin fleet.XXXXXX")
moved+=("$moved_copy")
moved_tool=$(mktemp -d "/root/tarvolin fleet.XXXXXX")
moved+=("$moved_tool")
mkdir "$moved_copy/check out"
cp -a "$root/scripts" "$root/tests" "$root/contrib" "$moved_copy/check out/"
cp "$build/src/tarvolin-v2v" "$moved_tool/"
phase "fleet test from /tmp and /root" \
  bash "$moved_copy/check out/tests/fleet/fleet-test.sh" "$moved_tool/tarvolin-v2v" "$build/test-logs"
rm -rf "${moved[@]}"
moved=()

# The Debian package, installed and removed again.
phase "package test" bash "$root/tests/package/package-test.sh"
# Each fuzz target for 60 seconds.
phase "fuzzing" bash "$root/fuzz/fuzz.sh" 60

if [ ${#skipped[@]} -gt 0 ]; then
  echo "test.sh: skipped:"
  printf '  %s\n' "${skipped[@]}"
  if [ "${CI:-}" = true ]; then
    echo "test.sh: FAILED: with CI=true nothing may be skipped (${#skipped[@]} skipped above)" >&2
    exit 1
  fi
fi
echo "test.sh: all phases passed after $((SECONDS - started)) s"
