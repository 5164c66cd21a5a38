#!/usr/bin/env bash
# Makes a small VMware VM folder whose guest really boots: a .vmx as VMware writes it and
# VMDKs (made by qemu-img) of a Linux guest built from Debian packages only: the kernel of
# linux-image-amd64 with the host's initrd, a busybox-static root on ext4, and GRUB.
#
#   make-bootable-vm.sh [OPTIONS] DIR NAME
#
#   --firmware bios|efi  bios (default): GRUB (i386-pc) in the MBR of disk 1. efi: disk 1 is
#                        GPT with an ESP holding Debian's signed shim, BOOTX64.CSV and GRUB under
#                        /EFI/debian and no \EFI\BOOT\BOOTX64.EFI: from a fresh NVRAM only
#                        a fallback loader put there by someone else makes it boot
#   --efi-loader L       with efi: shim (default: shim and GRUB) or grub (GRUB alone, which
#                        boots only without Secure Boot, as on a VMware VM that had it off)
#   --guest-os ID        the VMX guestOS value (default debian12-64); a winxp*, win2000*
#                        or winnet* value puts the disks on ide0 instead of scsi0
#   --disks N            number of disks (default 1)
#   --root-disk K        the disk (1..N) holding the root file system (default 1); the boot
#                        loader, kernel and initrd are always on disk 1
#   --subformat F        VMDK subformat for qemu-img: monolithicSparse (default),
#                        streamOptimized, twoGbMaxExtentSparse, monolithicFlat, ...
#   --mac MAC            the NIC's generated address (default: random 00:50:56:xx:xx:xx)
#   --memory MIB         memsize (default 384)
#   --cpus N             numvcpus (default 1)
#   --data-mib N         N MiB of random data in the root file system (default 0)
#   --disk-mib N         the root disk is at least N MiB (unpartitioned space after the
#                        root partition); by default each disk just fits its partitions
#   --cache DIR          where kernel, initrd, loaders and file-system images are kept and
#                        reused (default /var/tmp/tarvolin-bootable-cache)
#
# DIR is replaced. The guest's init prints one line on the serial console (ttyS0),
#   TARVOLIN-BOOT-OK root=/dev/sda1 nic=ens3 ip=192.168.122.57
# with the device its root was mounted from, the first NIC and the address udhcpc got
# there ("none" when it got none), and then powers off. Run as root.
set -euo pipefail

usage() { sed -n '2,35p' "$0" >&2; exit 2; }

firmware=bios efi_loader=shim guest_os=debian12-64 disks=1 root_disk=1 subformat=monolithicSparse mac=
memory=384 cpus=1 data_mib=0 disk_mib=0 cache=/var/tmp/tarvolin-bootable-cache
while [ $# -gt 0 ]; do
  case $1 in
    --firmware) firmware=$2; shift 2 ;;
    --efi-loader) efi_loader=$2; shift 2 ;;
    --guest-os) guest_os=$2; shift 2 ;;
    --disks) disks=$2; shift 2 ;;
    --root-disk) root_disk=$2; shift 2 ;;
    --subformat) subformat=$2; shift 2 ;;
    --mac) mac=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --data-mib) data_mib=$2; shift 2 ;;
    --disk-mib) disk_mib=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
dir=$1
name=$2
case $firmware in bios | efi) ;; *) echo "--firmware: bios or efi" >&2; exit 2 ;; esac
case $efi_loader in shim | grub) ;; *) echo "--efi-loader: shim or grub" >&2; exit 2 ;; esac
if [ "$root_disk" -lt 1 ] || [ "$root_disk" -gt "$disks" ]; then
  echo "--root-disk: 1..$disks" >&2
  exit 2
fi
[ -n "$mac" ] || mac=$(printf '00:50:56:%02x:%02x:%02x' $((RANDOM % 64)) $((RANDOM % 256)) $((RANDOM % 256)))
if [ "$(id -u)" -ne 0 ]; then
  echo "make-bootable-vm.sh: run as root" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/host-kernel.sh
source "$here/../../../scripts/host-kernel.sh"
# shellcheck source=vmx.sh
source "$here/vmx.sh"
# shellcheck source=vm-disk.sh
source "$here/vm-disk.sh"
label=tvroot
cmdline="root=LABEL=$label ro console=ttyS0,115200"

cache_open "$cache"

# ---- what every VM shares, built once ----

kernel=$(newest_kernel) || { echo "no kernel in /boot (package linux-image-amd64)" >&2; exit 1; }
kver=${kernel#/boot/vmlinuz-}
# A new kernel or a changed builder starts the cache afresh.
key="$kver $(cat "$0" "$here/vm-disk.sh" | sha256sum | cut -c1-16)"
if [ "$(cat "$cache/key" 2>/dev/null)" != "$key" ] || [ ! -s "$cache/initrd.img" ]; then
  # Only what this script puts there: the cache may be a folder shared with other files.
  (cd "$cache" && rm -rf key kver vmlinuz initrd.img core.img ./esp*.fat ./*.ext4 root-tree boot-tree ./*.part)
  initrd=/boot/initrd.img-$kver
  [ -s "$initrd" ] || { echo "no $initrd" >&2; exit 1; }
  # Every bus and NIC the migrated domain may get must find its driver before the root mounts.
  have=$(lsinitramfs "$initrd")
  for mod in ahci sd_mod ata_piix virtio_pci virtio_blk virtio_net e1000 ext4; do
    grep -Eq "/$mod\.ko(\.(xz|zst|gz))?\$" <<<"$have" ||
      { echo "$initrd lacks $mod.ko (MODULES=most needed)" >&2; exit 1; }
  done
  cp "$kernel" "$cache/vmlinuz"
  cp "$initrd" "$cache/initrd.img"
  echo "$key" >"$cache/key"
fi

if [ ! -d "$cache/root-tree" ]; then
  t=$cache/root-tree.part
  rm -rf "$t"
  mkdir -p "$t"/{bin,sbin,etc,proc,sys,dev,run,tmp,root}
  bb=$(command -v busybox) || { echo "busybox missing (package busybox-static)" >&2; exit 1; }
  cp "$bb" "$t/bin/busybox"
  for applet in $("$t/bin/busybox" --list); do
    [ -e "$t/bin/$applet" ] || ln -s busybox "$t/bin/$applet"
  done
  cat >"$t/sbin/init" <<'INIT'
#!/bin/sh
# PID 1 of the test guest: say where the root came from and what DHCP gave, then power off.
export PATH=/bin
[ -e /proc/mounts ] || mount -t proc proc /proc
[ -d /sys/class ] || mount -t sysfs sysfs /sys
grep -q ' /run ' /proc/mounts || mount -t tmpfs run /run
# The root's device number, split as the kernel's new_encode_dev does.
d=$(stat -c %d /)
dev=$(sed -n 's/^DEVNAME=//p' "/sys/dev/block/$(((d >> 8) & 4095)):$(((d & 255) | ((d >> 12) & 1048320)))/uevent")
# udev in the initramfs may have renamed eth0 (ens3, enp1s0, ...): take the first real NIC.
nic=
for i in 1 2 3 4 5 6 7 8 9 10; do
  for d in /sys/class/net/*; do
    [ -e "$d/device" ] && { nic=${d##*/}; break; }
  done
  [ -n "$nic" ] && break
  sleep 1
done
ip=none
if [ -n "$nic" ]; then
  ip link set lo up
  ip link set "$nic" up
  # Up to 90 s: on a host busy with other TCG guests and appliances, libvirt's dnsmasq was
  # seen to hand out the lease after 30 s of asking had passed.
  udhcpc -i "$nic" -f -q -n -t 30 -T 3 -s /etc/udhcpc.script
  [ -s /run/ip ] && ip=$(cat /run/ip)
fi
echo "TARVOLIN-BOOT-OK root=/dev/${dev:-unknown} nic=${nic:-none} ip=$ip"
sync
poweroff -f
INIT
  cat >"$t/etc/udhcpc.script" <<'DHCP'
#!/bin/sh
case $1 in
  bound | renew)
    ip addr add "$ip/${mask:-24}" dev "$interface"
    echo "$ip" >/run/ip
    ;;
esac
exit 0
DHCP
  chmod 755 "$t/sbin/init" "$t/etc/udhcpc.script"
  echo tarvolin-guest >"$t/etc/hostname"
  mv "$t" "$cache/root-tree"
fi

if [ "$firmware" = efi ]; then
  bash "$here/fetch-signed-efi.sh" "$cache/efi" >&2
fi

if [ ! -s "$cache/core.img" ]; then
  for f in /usr/lib/grub/i386-pc/boot.img /usr/lib/grub/i386-pc/biosdisk.mod; do
    [ -s "$f" ] || { echo "$f missing (package grub-pc-bin)" >&2; exit 1; }
  done
  # Everything grub.cfg uses is built in; the modules are copied too, for anything else.
  grub-mkimage -O i386-pc -o "$cache/core.img.part" -p '(hd0,msdos1)/boot/grub' \
    biosdisk part_msdos ext2 normal linux echo test configfile
  [ "$(stat -c %s "$cache/core.img.part")" -lt $((2047 * 512)) ] || { echo "core.img too large" >&2; exit 1; }
  mv "$cache/core.img.part" "$cache/core.img"
fi

# ---- file-system images ----

# mkext4 IMAGE LABEL DIR...: an ext4 image holding the merged DIRs, sized to fit them.
mkext4() {
  local img=$1 lbl=$2 tree kib
  shift 2
  if [ $# -eq 1 ]; then
    tree=$1
  else
    tree=$(mktemp -d "$work/tree.XXXXXX")
    for d in "$@"; do cp -a "$d/." "$tree/"; done
  fi
  kib=$(du -sk "$tree" | cut -f1)
  rm -f "$img"
  truncate -s $(((kib * 1024 * 5 / 4 + 16 * MiB) / MiB * MiB)) "$img"
  mkfs.ext4 -q -F -L "$lbl" -E root_owner=0:0 -d "$tree" "$img"
  [ $# -eq 1 ] || rm -rf "$tree"
}
# A /boot tree: kernel, initrd, GRUB's modules and a grub.cfg that boots them.
if [ ! -d "$cache/boot-tree" ]; then
  t=$cache/boot-tree.part
  rm -rf "$t"
  mkdir -p "$t/boot/grub"
  cp "$cache/vmlinuz" "$cache/initrd.img" "$t/boot/"
  cp -r /usr/lib/grub/i386-pc "$t/boot/grub/"
  printf 'set timeout=0\nlinux /boot/vmlinuz %s\ninitrd /boot/initrd.img\nboot\n' "$cmdline" \
    >"$t/boot/grub/grub.cfg"
  mv "$t" "$cache/boot-tree"
fi
cached_ext4() {  # cached_ext4 NAME LABEL DIR...: prints the path of a cached image
  local img=$cache/$1.ext4 lbl=$2
  shift 2
  if [ ! -s "$img" ]; then
    mkext4 "$img.part" "$lbl" "$@"
    mv "$img.part" "$img"
  fi
  echo "$img"
}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/make-bootable-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
# data_root [boot]: the root tree of this VM alone, with its random data (and /boot).
data_root() {
  rm -rf "$work/root"
  cp -a "$cache/root-tree" "$work/root"
  [ "${1:-}" = boot ] && cp -a "$cache/boot-tree/." "$work/root/"
  mkdir -p "$work/root/var/lib/app"
  head -c "${data_mib}M" /dev/urandom >"$work/root/var/lib/app/data.bin"
}
fs_for() {  # fs_for ROLE: an ext4 image for a partition of that role
  case $1 in
    boot+root)
      if [ "$data_mib" -gt 0 ]; then
        data_root boot
        mkext4 "$work/p.ext4" "$label" "$work/root" && rm -rf "$work/root" && echo "$work/p.ext4"
      else
        cached_ext4 boot-root "$label" "$cache/root-tree" "$cache/boot-tree"
      fi ;;
    root)
      if [ "$data_mib" -gt 0 ]; then
        data_root
        mkext4 "$work/p.ext4" "$label" "$work/root" && rm -rf "$work/root" && echo "$work/p.ext4"
      else
        cached_ext4 root "$label" "$cache/root-tree"
      fi ;;
    boot) cached_ext4 boot tvboot "$cache/boot-tree" ;;
    data) mkdir -p "$work/empty"; cached_ext4 data tvdata "$work/empty" ;;
  esac
}
esp_image() {
  local img=$cache/esp-$efi_loader.fat loaders=("$cache/efi/grubx64.efi")
  [ "$efi_loader" = shim ] && loaders=("$cache/efi/shimx64.efi" "${loaders[@]}")
  if [ ! -s "$img" ]; then
    local kib
    kib=$((($(stat -c %s "$cache/vmlinuz") + $(stat -c %s "$cache/initrd.img")) / 1024 + 16384))
    rm -f "$img.part"
    mkfs.vfat -C -F 32 -n ESP "$img.part" "$kib" >/dev/null
    printf 'set timeout=0\nlinux /vmlinuz %s\ninitrd /initrd.img\nboot\n' "$cmdline" >"$work/grub.cfg"
    # As Debian installs it: the shim's boot entry for its fallback loader, which is no
    # loader itself and must not be taken for one.
    if [ "$efi_loader" = shim ]; then
      printf 'shimx64.efi,debian,,This is the boot entry for debian\n' >"$work/BOOTX64.CSV"
      loaders+=("$work/BOOTX64.CSV")
    fi
    mmd -i "$img.part" ::/EFI ::/EFI/debian
    mcopy -i "$img.part" "${loaders[@]}" "$work/grub.cfg" ::/EFI/debian/
    mcopy -i "$img.part" "$cache/vmlinuz" "$cache/initrd.img" ::/
    mv "$img.part" "$img"
  fi
  echo "$img"
}


case $guest_os in
  winxp* | win2000* | winnet* | winnt*) bus=ide adapter=ide ;;
  *) bus=scsi adapter=lsilogic ;;
esac

rm -rf "$dir"
mkdir -p "$dir"
vmx_disks=
for i in $(seq 1 "$disks"); do
  raw=$work/disk$i.raw
  min_mib=0
  [ "$i" = "$root_disk" ] && min_mib=$disk_mib
  if [ "$i" = 1 ]; then
    if [ "$firmware" = efi ]; then
      esp=$(esp_image)
      if [ "$root_disk" = 1 ]; then
        gpt_esp_disk "$raw" "$esp" "$(fs_for root)" "$min_mib"
      else
        gpt_esp_disk "$raw" "$esp" "" "$min_mib"
      fi
    elif [ "$root_disk" = 1 ]; then
      mbr_disk "$raw" "$(fs_for boot+root)" "$min_mib" "$cache/core.img"
    else
      mbr_disk "$raw" "$(fs_for boot)" "$min_mib" "$cache/core.img"
    fi
  elif [ "$i" = "$root_disk" ]; then
    mbr_disk "$raw" "$(fs_for root)" "$min_mib"
  else
    mbr_disk "$raw" "$(fs_for data)" "$min_mib"
  fi
  file=$name.vmdk
  [ "$i" -gt 1 ] && file=${name}_$((i - 1)).vmdk
  qemu-img convert -q -f raw -O vmdk -o "subformat=$subformat,adapter_type=$adapter" "$raw" "$dir/$file"
  rm -f "$raw"
  if [ "$bus" = ide ]; then dev=ide$(((i - 1) / 2)):$(((i - 1) % 2)); else dev=scsi0:$((i - 1)); fi
  vmx_disks+="$dev.present = \"TRUE\"
$dev.fileName = \"$file\"
$dev.deviceType = \"$([ "$bus" = ide ] && echo ata-hardDisk || echo scsi-hardDisk)\"
"
done
cache_close

# What a VMware host writes beyond the plain VM of write_vmx; guestOS and the NIC's model
# replace its values, and the disks come from above.
extra=$(
  cat <<VMX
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
guestOS = "$guest_os"
cpuid.coresPerSocket = "1"
tools.syncTime = "FALSE"
VMX
  [ "$firmware" = efi ] && echo 'firmware = "efi"'
  if [ "$bus" = scsi ]; then
    printf 'scsi0.present = "TRUE"\nscsi0.virtualDev = "lsilogic"\n'
  fi
  printf '%s' "$vmx_disks"
  cat <<VMX
ethernet0.virtualDev = "$([ "$bus" = ide ] && echo e1000 || echo vmxnet3)"
ethernet0.networkName = "VM Network"
ethernet0.generatedAddressOffset = "0"
floppy0.present = "FALSE"
VMX
)
write_vmx "$dir/$name.vmx" "$name" "" "$mac" "$cpus" "$memory" "$extra"
: >"$dir/$name.vmsd"
head -c 8684 /dev/zero >"$dir/$name.nvram"

echo "bootable VM '$name' in $dir: firmware=$firmware guestOS=$guest_os disks=$disks root-disk=$root_disk subformat=$subformat mac=$mac"
