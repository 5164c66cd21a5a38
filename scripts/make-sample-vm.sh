#!/usr/bin/env bash
# Generates a small VMware VM folder to migrate: a .vmx as VMware writes it and one VMDK
# (made by qemu-img) of a BIOS Linux guest that really boots (scripts/make-bootable-vm.sh),
# whose ext4 root holds a few hundred MiB of real data.
#
#   make-sample-vm.sh DIR NAME MAC [DATA_MIB]
#
# DIR is replaced. NAME is the display name (and file names), MAC the NIC's generated
# address. DATA_MIB (default 300) is the amount of incompressible data in the guest.
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
dir=$1
name=$2
mac=$3
data_mib=${4:-300}

bash "$(dirname "$0")/make-bootable-vm.sh" --mac "$mac" --cpus 2 --memory 2048 \
  --data-mib "$data_mib" --disk-mib 1024 "$dir" "$name"
echo "Sample VMware VM '$name' in $dir:"
ls -lh "$dir"
