#!/usr/bin/env bash
# The main job, end to end, on a fresh Debian 12 machine (run as root from anywhere):
# installs what is missing, builds tarvolin-v2v (Release), brings up the local libvirt
# host, makes a small VMware VM folder whose Linux guest really boots, migrates it for
# real into libvirt's 'default' pool with the progress bar showing, then starts the
# defined domain (a TCG copy of it where the probe of scripts/accel-probe.sh finds that
# KVM cannot run guests), shows its serial console up to the guest's marker and its DHCP
# lease, and lets it power off. The domain stays defined.
# Run again, it first removes the sample domain and image of the previous run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOLIN_DEMO_BUILD_DIR:-$root/build/demo}
name=tarvolin-demo-web01
mac=00:50:56:3a:de:01
sample=$build/sample-vm/$name
marker=TARVOLIN-BOOT-OK

say() { printf '\n==> %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root: the tool writes images and defines VMs" >&2
  exit 1
fi

missing=()
for cmd in cmake g++ make qemu-img qemu-system-x86_64 virsh virt-install libvirtd script \
  sgdisk sfdisk mkfs.ext4 mkfs.vfat mcopy busybox grub-mkimage lsinitramfs; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
done
[ -s /usr/lib/grub/i386-pc/boot.img ] || missing+=(grub-pc-bin)
[ -s /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
[ -d /usr/include/yaml-cpp ] || missing+=(libyaml-cpp-dev)
if [ ${#missing[@]} -gt 0 ]; then
  say "Installing packages (missing: ${missing[*]})"
  bash "$root/scripts/install-deps.sh"
fi

say "Building tarvolin-v2v (Release) in $build"
# shellcheck source=build-release.sh
source "$root/scripts/build-release.sh"
tool=$(build_release "$root" "$build")

say "Bringing up the local libvirt host"
# shellcheck source=libvirt-host.sh
source "$root/scripts/libvirt-host.sh"
trap libvirt_down EXIT
libvirt_up
pool=$(virsh pool-dumpxml default | sed -n 's|.*<path>\(.*\)</path>.*|\1|p')
echo "libvirt is up; the 'default' pool is $pool"

if virsh dominfo "$name" >/dev/null 2>&1; then
  say "Removing the sample VM of a previous demo run"
  [ "$(virsh domstate "$name")" = "shut off" ] || virsh destroy "$name" >/dev/null
  libvirt_undefine "$name"
fi
if [ -e "$pool/$name.qcow2" ]; then
  rm -f "$pool/$name.qcow2"
  virsh pool-refresh default >/dev/null
fi

say "Making a bootable sample VMware VM folder (Debian kernel, busybox root, GRUB)"
bash "$root/tests/support/vms/make-bootable-vm.sh" --cache "$build/guest-cache" --mac "$mac" --data-mib 300 \
  "$sample" "$name"
echo
sed -n '/^displayName/,/^memsize/p;/generatedAddress =/p;/^scsi0:0.fileName/p' "$sample/$name.vmx"

# Before the migration: its guest check starts the libguestfs appliance, which hangs where
# KVM cannot run guests unless libguestfs is told to use TCG (accel_choose exports that).
say "Can KVM run guests here?"
# shellcheck source=accel-probe.sh
source "$root/scripts/accel-probe.sh"
accel_choose

say "Migrating it: $tool -p $sample -y"
run=("$tool" -p "$sample" -y)
if [ -t 1 ]; then
  "${run[@]}"
else
  # The progress bar is drawn only on a terminal: give the tool one.
  script -qec "$(printf '%q ' "${run[@]}")" /dev/null
fi

say "The defined domain"
virsh dominfo "$name"
virsh domblklist "$name"
virsh domiflist "$name"

console_fd=
open_console() {
  local pty
  pty=$(virsh dumpxml "$name" | sed -n "/<serial type='pty'>/,/<\/serial>/s|.*<source path='\([^']*\)'.*|\1|p")
  [ -n "$pty" ] || { echo "no serial pty in the live XML" >&2; return 1; }
  exec {console_fd}<"$pty"
  # Raw: nothing the guest prints goes back to it as input.
  stty -F "$pty" raw -echo
}
close_console() {
  [ -n "$console_fd" ] && exec {console_fd}<&-
  console_fd=
}
# show_console UNTIL SECONDS: prints console lines until one holds UNTIL; fails after SECONDS.
show_console() {
  local line end=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$end" ]; do
    IFS= read -r -t "$((end - SECONDS))" -u "$console_fd" line || return 1
    line=${line%$'\r'}
    printf '  | %s\n' "$line"
    [[ $line == *"$1"* ]] && return 0
  done
  return 1
}
tcg_copy() {
  virsh dumpxml "$name" | sed -e "s/<domain type='kvm'>/<domain type='qemu'>/" \
    -e "/<cpu mode='host-passthrough'.*\/>/d" >"$build/$name-tcg.xml"
  virsh create "$build/$name-tcg.xml" >/dev/null
}

if [ "$TARVOLIN_ACCEL" = kvm ]; then
  say "Starting it as defined: virsh start $name"
  virsh start "$name" >/dev/null
else
  say "Starting a TCG copy: domain type 'qemu' instead of 'kvm', no host-passthrough CPU"
  echo "KVM cannot run guests here, so the domain runs under QEMU's emulator. virsh create"
  echo "starts the changed XML as a live copy of the same domain; its definition stays as the"
  echo "tool wrote it."
  tcg_copy
fi
open_console
say "Serial console of $name, up to the guest's marker"
if ! show_console "$marker" 240; then
  close_console
  virsh destroy "$name" >/dev/null 2>&1 || true
  echo "demo.sh: the guest did not print $marker within 240 s" >&2
  exit 1
fi
close_console

say "Its DHCP lease on the source MAC: virsh net-dhcp-leases default --mac $mac"
for _ in $(seq 1 30); do
  leases=$(virsh net-dhcp-leases default --mac "$mac")
  grep -q "$mac" <<<"$leases" && break
  sleep 1
done
echo "$leases"

say "Shutting it down"
# The guest's init powers off by itself once it has reported.
for _ in $(seq 1 60); do
  [ "$(virsh domstate "$name")" = "shut off" ] && break
  sleep 1
done
[ "$(virsh domstate "$name")" = "shut off" ] || virsh destroy "$name" >/dev/null
virsh domstate "$name"

echo
echo "Image: $pool/$name.qcow2. The domain stays defined. To do the same by hand:"
echo "  virsh start $name"
echo "  virsh console $name    (Ctrl+] leaves the console)"
echo "  virsh net-dhcp-leases default --mac $mac"
echo "  virsh shutdown $name   (or virsh destroy $name)"
if [ "$TARVOLIN_ACCEL" = tcg ]; then
  echo "On this host KVM cannot run guests: instead of virsh start, start a TCG copy with"
  echo "  virsh dumpxml $name | sed -e \"s/<domain type='kvm'>/<domain type='qemu'>/\" \\"
  echo "    -e \"/<cpu mode='host-passthrough'.*\\/>/d\" >/tmp/$name-tcg.xml"
  echo "  virsh create /tmp/$name-tcg.xml"
fi
echo "Remove the demo VM with:"
echo "  virsh undefine $name && rm $pool/$name.qcow2 && virsh pool-refresh default"
