#!/usr/bin/env bash
# Builds, once per build tree, the disks of the phony Windows guests that the Windows cases
# share (tests/support/vms/make-windows-vm.sh): every variant in one guestfish launch.
#
#   prepare-windows-assets.sh CACHE_DIR MAKE_HIVE
set -euo pipefail

if [ $# -ne 2 ]; then
  sed -n '2,5p' "$0" >&2
  exit 2
fi
builder=$(cd "$(dirname "$0")/../.." && pwd)/tests/support/vms/make-windows-vm.sh
bash "$builder" --cache "$1" --make-hive "$2" --prepare
echo "Windows assets ready in $1"
