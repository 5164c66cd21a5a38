#!/usr/bin/env bash
# Prepares, once per build tree, what the end-to-end tests share and what costs time:
#
#   prepare-assets.sh DIR
#
#   DIR/efi/shimx64.efi, DIR/efi/grubx64.efi
#       Debian's signed shim and GRUB (tests/support/vms/fetch-signed-efi.sh).
#   DIR/signal-disk.vmdk
#       A 2 GiB monolithicSparse VMDK holding 1 GiB of random data, so that a conversion
#       lasts long enough to be interrupted.
set -euo pipefail

if [ $# -ne 1 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir/efi"

bash "$(dirname "$0")/../support/vms/fetch-signed-efi.sh" "$dir/efi"

if [ ! -s "$dir/signal-disk.vmdk" ]; then
  raw=$dir/signal-disk.raw
  rm -f "$raw"
  truncate -s 2G "$raw"
  head -c 1G /dev/urandom | dd of="$raw" bs=4M seek=64 conv=notrunc status=none iflag=fullblock
  qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse "$raw" "$dir/signal-disk.vmdk.part"
  rm -f "$raw"
  mv "$dir/signal-disk.vmdk.part" "$dir/signal-disk.vmdk"
  echo "e2e assets: signal-disk.vmdk built"
fi
echo "e2e assets ready in $dir"
