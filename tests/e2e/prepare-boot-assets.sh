#!/usr/bin/env bash
# Fills, once per build tree, the cache of tests/support/vms/make-bootable-vm.sh that the boot cases
# share: kernel and initrd, busybox root, GRUB core image, signed EFI loaders and every
# file-system image a case asks for. Each case then only assembles its disks.
#
#   prepare-boot-assets.sh CACHE_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  sed -n '2,6p' "$0" >&2
  exit 2
fi
cache=$1
builder=$(cd "$(dirname "$0")/../.." && pwd)/tests/support/vms/make-bootable-vm.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One folder per disk layout the cases use: a BIOS disk with boot and root, a BIOS boot disk
# with the root on a second disk, and a UEFI disk.
bash "$builder" --cache "$cache" "$work/bios" tarvolin-test-boot-assets
bash "$builder" --cache "$cache" --disks 2 --root-disk 2 "$work/two" tarvolin-test-boot-assets
bash "$builder" --cache "$cache" --firmware efi "$work/efi" tarvolin-test-boot-assets
bash "$builder" --cache "$cache" --firmware efi --efi-loader grub "$work/efi-grub" tarvolin-test-boot-assets
echo "boot assets ready in $cache"
