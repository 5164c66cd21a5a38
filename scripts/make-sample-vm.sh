#!/usr/bin/env bash
# Generates a small VMware VM folder to migrate: a .vmx as VMware writes it and one VMDK
# (made by qemu-img) of a BIOS Debian-style guest whose ext4 root holds a few hundred MiB
# of real data.
#
#   make-sample-vm.sh DIR NAME MAC [DATA_MIB]
#
# DIR is replaced. NAME is the display name (and file names), MAC the NIC's generated
# address. DATA_MIB (default 300) is the amount of incompressible data in the guest.
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
dir=$1
name=$2
mac=$3
data_mib=${4:-300}
disk_mib=1024

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The guest's root file system.
root=$work/root
mkdir -p "$root/etc" "$root/srv/www" "$root/var/lib/app" "$root/home/admin"
echo "$name" >"$root/etc/hostname"
printf 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\nID=debian\n' \
  >"$root/etc/os-release"
printf 'UUID=0f3c5a2e-1b7d-4c1e-9a55-3d2b8e6f4a10 / ext4 errors=remount-ro 0 1\n' >"$root/etc/fstab"
for i in $(seq 1 50); do
  printf '<html><body><h1>%s page %d</h1></body></html>\n' "$name" "$i" >"$root/srv/www/page$i.html"
done
head -c "${data_mib}M" /dev/urandom >"$root/var/lib/app/data.bin"

# A GPT disk as a BIOS install lays it out: a BIOS boot partition, then the root.
raw=$work/disk.raw
truncate -s "${disk_mib}M" "$raw"
sgdisk -o -n 1:2048:+1M -t 1:ef02 -n 2:0:0 -t 2:8300 "$raw" >/dev/null
start=$(sgdisk -i 2 "$raw" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
end=$(sgdisk -i 2 "$raw" | sed -n 's/^Last sector: \([0-9]*\).*/\1/p')
fs=$work/root.ext4
truncate -s $(((end - start + 1) * 512)) "$fs"
mkfs.ext4 -q -F -L root -d "$root" "$fs"
dd if="$fs" of="$raw" bs=512 seek="$start" conv=notrunc,sparse status=none

rm -rf "$dir"
mkdir -p "$dir"
qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse,adapter_type=lsilogic \
  "$raw" "$dir/$name.vmdk"

cat >"$dir/$name.vmx" <<EOF
.encoding = "UTF-8"
config.version = "8"
virtualHW.version = "19"
pciBridge0.present = "TRUE"
pciBridge4.present = "TRUE"
pciBridge4.virtualDev = "pcieRootPort"
pciBridge4.functions = "8"
vmci0.present = "TRUE"
hpet0.present = "TRUE"
nvram = "$name.nvram"
virtualHW.productCompatibility = "hosted"
powerType.powerOff = "soft"
powerType.suspend = "soft"
powerType.reset = "soft"
displayName = "$name"
guestOS = "debian12-64"
numvcpus = "2"
cpuid.coresPerSocket = "1"
memsize = "2048"
tools.syncTime = "FALSE"
scsi0.present = "TRUE"
scsi0.virtualDev = "pvscsi"
scsi0:0.fileName = "$name.vmdk"
scsi0:0.present = "TRUE"
scsi0:0.deviceType = "scsi-hardDisk"
scsi0:0.redo = ""
sata0.present = "TRUE"
sata0:1.deviceType = "cdrom-image"
sata0:1.fileName = "/vmfs/volumes/datastore1/iso/debian-12.5.0-amd64-netinst.iso"
sata0:1.present = "TRUE"
ethernet0.present = "TRUE"
ethernet0.virtualDev = "vmxnet3"
ethernet0.networkName = "VM Network"
ethernet0.addressType = "generated"
ethernet0.generatedAddress = "$mac"
ethernet0.generatedAddressOffset = "0"
ethernet0.pciSlotNumber = "160"
floppy0.present = "FALSE"
uuid.bios = "56 4d 7e 21 9c 0b 3a 44-8f 12 6d 90 aa 31 5c 02"
uuid.location = "56 4d 7e 21 9c 0b 3a 44-8f 12 6d 90 aa 31 5c 02"
vc.uuid = "52 1f 33 a8 04 6e 7b 90-1c 2d 4e 5f 60 71 82 93"
sched.cpu.latencySensitivity = "normal"
EOF
: >"$dir/$name.vmsd"
head -c 8684 /dev/zero >"$dir/$name.nvram"
echo "$(date -u +%Y-%m-%dT%H:%M:%S.000Z) In(05) vmx Log for VMware ESX" >"$dir/vmware.log"

echo "Sample VMware VM '$name' in $dir:"
ls -lh "$dir"
