#!/usr/bin/env bash
# The main job, end to end, on a fresh Debian 12 machine (run as root from anywhere):
# installs what is missing, builds tarvolin-v2v (Release), brings up the local libvirt
# host, generates a sample VMware VM folder and migrates it for real into libvirt's
# 'default' pool with the progress bar showing, then shows the defined domain.
# Run again, it first removes the sample domain and image of the previous run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOLIN_DEMO_BUILD_DIR:-$root/build/demo}
name=tarvolin-demo-web01
mac=00:50:56:3a:de:01
sample=$build/sample-vm/$name

say() { printf '\n==> %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (sudo bash scripts/demo.sh): the tool writes images and defines VMs" >&2
  exit 1
fi

missing=()
for cmd in cmake g++ make qemu-img qemu-system-x86_64 virsh virt-install libvirtd script \
  sgdisk mkfs.ext4; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "Installing packages (missing: ${missing[*]})"
  bash "$root/scripts/install-deps.sh"
fi

say "Building tarvolin-v2v (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVOLIN_BUILD_TESTS=OFF \
  -DTARVOLIN_SANITIZE=OFF -DTARVOLIN_WERROR=OFF >/dev/null
cmake --build "$build" --target tarvolin-v2v -j "$(nproc)" >/dev/null
tool=$build/src/tarvolin-v2v

say "Bringing up the local libvirt host"
# shellcheck source=libvirt-host.sh
source "$root/scripts/libvirt-host.sh"
trap libvirt_down EXIT
libvirt_up
pool=$(virsh pool-dumpxml default | sed -n 's|.*<path>\(.*\)</path>.*|\1|p')
echo "libvirt is up; the 'default' pool is $pool"

if virsh dominfo "$name" >/dev/null 2>&1; then
  say "Removing the sample VM of a previous demo run"
  virsh undefine "$name" --nvram >/dev/null 2>&1 || virsh undefine "$name" >/dev/null
fi
if [ -e "$pool/$name.qcow2" ]; then
  rm -f "$pool/$name.qcow2"
  virsh pool-refresh default >/dev/null
fi

say "Generating a sample VMware VM folder"
bash "$root/scripts/make-sample-vm.sh" "$sample" "$name" "$mac"
echo
sed -n '/^displayName/,/^memsize/p;/generatedAddress =/p;/^scsi0:0.fileName/p' "$sample/$name.vmx"

say "Migrating it: $tool -p $sample -y"
run=("$tool" -p "$sample" -y)
if [ -t 1 ]; then
  "${run[@]}"
else
  # The progress bar is drawn only on a terminal: give the tool one.
  script -qec "$(printf '%q ' "${run[@]}")" /dev/null
fi

say "The defined domain (not started)"
virsh dominfo "$name"
virsh domblklist "$name"
virsh domiflist "$name"
echo
echo "Image: $pool/$name.qcow2. Remove the demo VM with:"
echo "  virsh undefine $name && rm $pool/$name.qcow2 && virsh pool-refresh default"
