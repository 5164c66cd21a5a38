#!/usr/bin/env bash
# Fills, once per build tree, the cache of tests/support/vms/make-debian-vm.sh that the real-guest
# cases share: the debootstrap tree, the boot loaders, the packages of the dracut and LVM
# guests, and the root image of every guest the cases build (those that will not boot off
# VMware's hardware take a rebuilt initramfs each), so that no case waits for another's
# build under the lock while its CPU idles.
#
#   prepare-debian-assets.sh CACHE_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
cache=$1
builder=$(cd "$(dirname "$0")/../.." && pwd)/tests/support/vms/make-debian-vm.sh
work=$(mktemp -d "${TMPDIR:-/var/tmp}/prepare-debian-assets.XXXXXX")
trap 'rm -rf "$work"' EXIT

bash "$builder" --cache "$cache" --prepare
# The guests of tests/e2e/debian_boot_test.cpp, then of tests/e2e/debian_fault_test.cpp.
for options in "" "--firmware efi --nic-name ens160" "--nic-name eth0" "--net netplan --nic-name ens192" \
  "--initramfs list" "--initramfs dracut" "--data-by-id" "--nic-name eth0 --no-e1000"; do
  # shellcheck disable=SC2086 # one word per option
  bash "$builder" --cache "$cache" $options "$work/vm" tarvolin-test-debian-assets >/dev/null
done
echo "Debian assets ready in $cache"
