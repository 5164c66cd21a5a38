#!/usr/bin/env bash
# Puts Debian's signed shim and GRUB into a folder, once:
#
#   fetch-signed-efi.sh DIR
#
#   DIR/shimx64.efi, DIR/grubx64.efi
#       from the packages shim-signed and grub-efi-amd64-signed. apt-get download checks
#       each .deb against the signed archive index; the extracted files are then checked
#       against the package's own md5sums (kept as DIR/md5sums). A later call only
#       re-checks the files it finds.
set -euo pipefail

if [ $# -ne 1 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"

declare -A wanted=(
  [shim-signed]=usr/lib/shim/shimx64.efi.signed:shimx64.efi
  [grub-efi-amd64-signed]=usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed:grubx64.efi
)

efi_ok() {
  [ -s "$dir/md5sums" ] && (cd "$dir" && md5sum --quiet -c md5sums) >/dev/null 2>&1
}
efi_ok && exit 0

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
  cp "$work/$pkg/root/$path" "$dir/$name"
  echo "$sum  $name" >>"$work/md5sums"
  echo "signed EFI loaders: $name from $(basename "$deb")"
done
mv "$work/md5sums" "$dir/md5sums"
efi_ok
