#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds tarvolin-v2v with sanitizers and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOLIN_BUILD_DIR:-$root/build/test}
jobs=$(nproc)
started=$SECONDS
# Prints how long the part that just ended took.
phase_done() {
  echo "test.sh: $1 done after $((SECONDS - started)) s"
}

bash "$root/scripts/install-deps.sh"

# Every script, the sourced ones included, before anything runs one.
shopt -s globstar
shellcheck -x "$root"/scripts/*.sh "$root"/bench/*.sh "$root"/tests/**/*.sh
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
trap libvirt_down EXIT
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
ctest --test-dir "$build" --output-on-failure -j "$jobs"
phase_done "ctest"

# The fleet playbook against this host, with the test build of the tool.
bash "$root/scripts/ansible-test.sh" "$build/src/tarvolin-v2v" "$build/test-logs"
phase_done "ansible playbook test"
# The same playbook over SSH against four KVM hosts in namespaces of their own, one lost.
bash "$root/scripts/fleet-test.sh" "$build/src/tarvolin-v2v" "$build/test-logs"
phase_done "fleet test"

# The Debian package, installed and removed again.
bash "$root/scripts/package-test.sh"
phase_done "package test"
# Each fuzz target for 60 seconds.
bash "$root/scripts/fuzz.sh" 60
phase_done "fuzzing"
