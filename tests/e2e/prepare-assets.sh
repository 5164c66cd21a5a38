#!/usr/bin/env bash
# Prepares, once per build tree, what the end-to-end tests share and what costs time:
#
#   prepare-assets.sh DIR
#
#   DIR/efi/shimx64.efi, DIR/efi/grubx64.efi
#       Debian's signed shim and GRUB, from the packages shim-signed and
#       grub-efi-amd64-signed. apt-get download checks each .deb against the signed
#       archive index; the extracted files are then checked against the package's own
#       md5sums. A later run only re-checks the files it finds.
#   DIR/signal-disk.vmdk
#       A 2 GiB monolithicSparse VMDK holding 1 GiB of random data, so that a conversion
#       lasts long enough to be interrupted.
set -euo pipefail

if [ $# -ne 1 ]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir/efi"

declare -A wanted=(
  [shim-signed]=usr/lib/shim/shimx64.efi.signed:shimx64.efi
  [grub-efi-amd64-signed]=usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed:grubx64.efi
)

efi_ok() {
  [ -s "$dir/efi/md5sums" ] && (cd "$dir/efi" && md5sum --quiet -c md5sums) >/dev/null 2>&1
}

if ! efi_ok; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  fetch() {
    (cd "$work" && apt-get download -q -o APT::Sandbox::User=root "${!wanted[@]}")
  }
  if ! fetch; then
    apt-get update -q
    fetch
  fi
  : >"$work/md5sums"
  for pkg in "${!wanted[@]}"; do
    deb=$(ls "$work/${pkg}"_*.deb)
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || { echo "unexpected package in $deb" >&2; exit 1; }
    mkdir -p "$work/$pkg/root" "$work/$pkg/control"
    dpkg-deb -x "$deb" "$work/$pkg/root"
    dpkg-deb -e "$deb" "$work/$pkg/control"
    IFS=: read -r path name <<<"${wanted[$pkg]}"
    sum=$(awk -v p="$path" '$2 == p { print $1 }' "$work/$pkg/control/md5sums")
    [ -n "$sum" ] || { echo "$pkg lists no $path" >&2; exit 1; }
    echo "$sum  $work/$pkg/root/$path" | md5sum --quiet -c
    # An EFI application is a PE image.
    [ "$(head -c 2 "$work/$pkg/root/$path")" = MZ ] || { echo "$path is not a PE image" >&2; exit 1; }
    cp "$work/$pkg/root/$path" "$dir/efi/$name"
    echo "$sum  $name" >>"$work/md5sums"
    echo "e2e assets: $name from $(basename "$deb")"
  done
  mv "$work/md5sums" "$dir/efi/md5sums"
  efi_ok
fi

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
