#!/usr/bin/env bash
# Makes a VMware VM folder holding a real Debian 12 installation: debootstrap from the
# archive of the machine's apt sources, linux-image-amd64, systemd, ifupdown with
# isc-dhcp-client (or netplan.io with systemd-networkd), fstab by UUID, a serial console on
# ttyS0 with a getty, and the .vmx as the chosen VMware product writes it.
#
#   make-debian-vm.sh [OPTIONS] DIR NAME
#   make-debian-vm.sh --cache DIR --prepare     only fill the cache
#
#   --firmware bios|efi  bios (default): MBR, GRUB's boot sector and core image in front of
#                        the root partition. efi: GPT, an ESP with Debian's signed shim and
#                        GRUB under /EFI/debian and no \EFI\BOOT\BOOTX64.EFI
#   --net ifupdown|netplan  what configures the NIC (default ifupdown: allow-hotplug + dhcp;
#                        netplan: an ethernets entry with dhcp4, rendered by systemd-networkd)
#   --nic-name NAME      the name the configuration uses (default ens33); an eth* name puts
#                        net.ifnames=0 on the kernel command line
#   --product P          workstation (default: e1000, lsilogic, generated address) or esxi
#                        (vmxnet3, pvscsi, static address)
#   --slot N             ethernet0.pciSlotNumber (default 33 for workstation, 160 for esxi)
#   --mac MAC            the NIC's address (default: random 00:50:56:xx:xx:xx)
#   --memory MIB         memsize (default 512)
#   --cache DIR          debootstrap tree and per-variant root images, built once and
#                        reused (default /var/tmp/tarvolin-debian-cache)
# A guest as production VMs on VMware often are, booting there and not on the SATA disk or
# the e1000 NIC of a migrated VM:
#   --initramfs most|list|dracut  most (default): initramfs-tools with MODULES=most. list:
#                        MODULES=list with VMware's storage drivers alone (mptspi, mptsas,
#                        vmw_pvscsi, sd_mod, ext4). dracut: dracut in place of
#                        initramfs-tools, its image with those drivers alone
#   --no-e1000           the kernel's e1000 module removed (depmod run, initramfs rebuilt)
#   --data-by-id         a data partition (2) mounted on /srv/data by its VMware by-id name
#                        /dev/disk/by-id/scsi-36000c29...-part2, without nofail (bios only)
#
# DIR is replaced. Once network-online.target is reached and the NIC of --nic-name has an
# IPv4 address (or no NIC has that name), or after a bounded wait, the guest prints
#   TARVOLIN-BOOT-OK root=/dev/sda1 nic=ens33 ip=192.168.122.57 ifaces=ens33:192.168.122.57
# (the root device, the first NIC and its address, then every NIC; "none" for no address),
# and stays up at its login prompt. Run as root.
set -euo pipefail

usage() { sed -n '2,38p' "$0" >&2; exit 2; }

firmware=bios net=ifupdown nic_name=ens33 product=workstation slot='' mac='' memory=512
cache=/var/tmp/tarvolin-debian-cache prepare='' initramfs=most no_e1000='' data_by_id=''
while [ $# -gt 0 ]; do
  case $1 in
    --firmware) firmware=$2; shift 2 ;;
    --net) net=$2; shift 2 ;;
    --nic-name) nic_name=$2; shift 2 ;;
    --product) product=$2; shift 2 ;;
    --slot) slot=$2; shift 2 ;;
    --mac) mac=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --prepare) prepare=1; shift ;;
    --initramfs) initramfs=$2; shift 2 ;;
    --no-e1000) no_e1000=1; shift ;;
    --data-by-id) data_by_id=1; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
if [ -z "$prepare" ]; then [ $# -eq 2 ] || usage; fi
case $firmware in bios | efi) ;; *) echo "--firmware: bios or efi" >&2; exit 2 ;; esac
case $net in ifupdown | netplan) ;; *) echo "--net: ifupdown or netplan" >&2; exit 2 ;; esac
case $initramfs in most | list | dracut) ;; *) echo "--initramfs: most, list or dracut" >&2; exit 2 ;; esac
if [ -n "$data_by_id" ] && [ "$firmware" = efi ]; then
  echo "--data-by-id: bios only" >&2
  exit 2
fi
case $product in
  workstation) : "${slot:=33}" ;;
  esxi) : "${slot:=160}" ;;
  *) echo "--product: workstation or esxi" >&2; exit 2 ;;
esac
[[ $nic_name =~ ^[a-z][a-z0-9]{1,14}$ ]] || { echo "--nic-name: a plain interface name" >&2; exit 2; }
[[ $slot =~ ^[0-9]+$ ]] || { echo "--slot: a number" >&2; exit 2; }
[ -n "$mac" ] || mac=$(printf '00:50:56:%02x:%02x:%02x' $((RANDOM % 64)) $((RANDOM % 256)) $((RANDOM % 256)))
if [ "$(id -u)" -ne 0 ]; then
  echo "make-debian-vm.sh: run as root" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm-disk.sh
source "$here/vm-disk.sh"
# shellcheck source=debian-faults.sh
source "$here/debian-faults.sh"

cache_open "$cache"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/make-debian-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the Debian tree, one debootstrap for every variant ----

sources=/etc/apt/sources.list.d/debian.sources
mirror=$(sed -n 's/^URIs: *//p' "$sources" 2>/dev/null | head -n 1)
: "${mirror:=http://deb.debian.org/debian}"
suite=bookworm
packages=linux-image-amd64,systemd-sysv,udev,dbus,ifupdown,isc-dhcp-client,netplan.io,iproute2,initramfs-tools,procps
# A changed package list or mirror starts the tree afresh; so does a changed tree recipe.
tree_recipe=2
tree_key="$suite $mirror $packages $tree_recipe"
if [ "$(cat "$cache/tree.key" 2>/dev/null)" != "$tree_key" ] || [ ! -d "$cache/tree" ]; then
  rm -rf "$cache/tree" "$cache/tree.part" "$cache"/variant-*
  command -v debootstrap >/dev/null || { echo "debootstrap missing (package debootstrap)" >&2; exit 1; }
  echo "debootstrap of $suite from $mirror (once per cache; takes minutes)" >&2
  # debootstrap splits its target path at blanks (its chroot then finds no /bin/true), and a
  # checkout may sit in such a path: it builds in a folder of its own, then the tree moves in.
  boot_dir=$(mktemp -d /var/tmp/tarvolin-debootstrap.XXXXXX)
  debootstrap --variant=minbase --include="$packages" "$suite" "$boot_dir/tree" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.log" >&2; rm -rf "$boot_dir"; exit 1; }
  mv "$boot_dir/tree" "$cache/tree.part" && rmdir "$boot_dir"
  t=$cache/tree.part
  # Debs, docs, locales and drivers of hardware no test VM has: smaller images convert faster,
  # and a smaller initramfs (MODULES=most takes nearly every driver) loads and unpacks
  # faster under TCG. What VMware, libvirt and the tests use stays: e1000, e1000e, vmxnet3,
  # virtio, ata, the SCSI core with mptspi/mptsas/vmw_pvscsi, ext4 and vfat.
  rm -rf "$t"/var/cache/apt/archives/*.deb "$t"/var/lib/apt/lists/* "$t"/usr/share/doc \
    "$t"/usr/share/man "$t"/usr/share/locale "$t"/usr/share/info
  for m in "$t"/lib/modules/*/kernel; do
    rm -rf "$m"/drivers/{gpu,media,infiniband,net/wireless,bluetooth,staging,isdn,iio} "$m"/sound \
      "$m"/drivers/{comedi,mtd,hwmon,thunderbolt} "$m"/drivers/net/{can,usb,wwan,ieee802154} \
      "$m"/drivers/scsi/{aacraid,aic7xxx,aic94xx,arcmsr,be2iscsi,bfa,bnx2fc,bnx2i,csiostor} \
      "$m"/drivers/scsi/{cxgbi,elx,esas2r,fcoe,fnic,hisi_sas,isci,libfc,lpfc,megaraid,mpi3mr} \
      "$m"/drivers/scsi/{mpt3sas,mvsas,pm8001,qedf,qedi,qla2xxx,qla4xxx,smartpqi,snic} \
      "$m"/fs/{afs,btrfs,cachefiles,ceph,coda,dlm,f2fs,gfs2,jfs,nfs,nfsd,nilfs2,ocfs2} \
      "$m"/fs/{orangefs,reiserfs,smb,ubifs,xfs}
    find "$m"/drivers/net/ethernet -mindepth 1 -maxdepth 1 ! -name intel -exec rm -rf {} +
    find "$m"/drivers/net/ethernet/intel -mindepth 1 -maxdepth 1 ! -name e1000 ! -name e1000e \
      -exec rm -rf {} +
  done
  rm -rf "$t"/lib/firmware/*
  # The initramfs debootstrap built still holds what went; every variant starts from this one.
  kver=$(cd "$t/lib/modules" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort -V | tail -n 1)
  faults_log=$cache/debootstrap.log
  { _faults_depmod "$t" "$kver" && in_root "$t" update-initramfs -u -k "$kver" >>"$faults_log" 2>&1; } ||
    { tail -n 30 "$faults_log" >&2; exit 1; }
  echo tarvolin-guest >"$t/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 tarvolin-guest\n' >"$t/etc/hosts"
  mv "$t" "$cache/tree"
  echo "$tree_key" >"$cache/tree.key"
fi

# ---- the packages of the dracut and LVM variants, fetched once per tree ----

debs_key="$tree_key dracut lvm2"
if { [ -n "$prepare" ] || [ "$initramfs" = dracut ]; } &&
  { [ "$(cat "$cache/debs.key" 2>/dev/null)" != "$debs_key" ] || [ ! -d "$cache/debs" ]; }; then
  faults_log=$work/faults.log
  guest_debs_fetch "$cache/tree" "$cache/debs" "$work/apt" || { tail -n 30 "$faults_log" >&2; exit 1; }
  echo "$debs_key" >"$cache/debs.key"
fi

# ---- boot loaders ----

if [ "$firmware" = efi ] || [ -n "$prepare" ]; then
  bash "$here/fetch-signed-efi.sh" "$cache/efi" >&2
fi
if [ ! -s "$cache/core.img" ]; then
  [ -s /usr/lib/grub/i386-pc/boot.img ] || { echo "package grub-pc-bin missing" >&2; exit 1; }
  grub-mkimage -O i386-pc -o "$cache/core.img.part" -p '(hd0,msdos1)/boot/grub' \
    biosdisk part_msdos ext2 search search_fs_uuid normal linux echo test configfile
  mv "$cache/core.img.part" "$cache/core.img"
fi
[ -n "$prepare" ] && { echo "Debian tree and boot loaders ready in $cache"; exit 0; }
dir=$1
name=$2

kernel=$(cd "$cache/tree/boot" && find . -maxdepth 1 -name 'vmlinuz-*' | sed 's|^\./||' | sort -V | tail -n 1)
[ -n "$kernel" ] || { echo "no kernel in the Debian tree" >&2; exit 1; }
initrd=initrd.img-${kernel#vmlinuz-}
[ -s "$cache/tree/boot/$initrd" ] || { echo "no $initrd in the Debian tree" >&2; exit 1; }

# ---- the root file system of this variant, cached by what makes it differ ----

ifnames=
case $nic_name in eth*) ifnames=" net.ifnames=0" ;; esac
variant=variant-$firmware-$net-$nic_name-$initramfs${no_e1000:+-noe1000}${data_by_id:+-byid}
kver=${kernel#vmlinuz-}
# What VMware gives the data partition with disk.EnableUUID: its disk's WWID.
by_id=/dev/disk/by-id/scsi-36000c29d3a5b7c9e1f2a4b6c8d0e2f4a-part2
key="$tree_key $(cat "$0" "$here/vm-disk.sh" | sha256sum | cut -c1-16)"
if [ "$(cat "$cache/$variant.key" 2>/dev/null)" != "$key" ] || [ ! -s "$cache/$variant.ext4" ]; then
  rm -f "$cache/$variant".*
  uuid=$(cat /proc/sys/kernel/random/uuid)
  r=$work/root
  cp -a "$cache/tree" "$r"
  cmdline="root=UUID=$uuid ro console=ttyS0,115200$ifnames"
  # Bounded waits for a root device that never comes, so that a control shows its fault
  # soon. dracut's default is no bound; its count starts with the initramfs' systemd, and
  # under TCG a disk whose driver is there shows some 10 s later, so 30 s. initramfs-tools'
  # is 30 s (rootdelay= can only lengthen it), counted once udev has loaded the drivers:
  # a disk whose driver is there is found at once, so 10 s.
  [ "$initramfs" = dracut ] && cmdline+=" rd.timeout=30"
  if [ "$initramfs" = list ]; then
    sed -i $'s/^\t\tslumber=30$/\t\tslumber=10/' "$r/usr/share/initramfs-tools/scripts/local"
    grep -qx $'\t\tslumber=10' "$r/usr/share/initramfs-tools/scripts/local" ||
      { echo "initramfs-tools' root wait not found in scripts/local" >&2; exit 1; }
  fi
  # The one-shot marker.
  cat >"$r/usr/local/sbin/tarvolin-marker" <<'MARKER'
#!/bin/sh
# Prints the test marker on ttyS0 once network-online.target is reached and the NIC that
# the network configuration names ($1) has an IPv4 address, or at once when no NIC has
# that name (nothing configures another one), or after at most 90 s.
# A NIC whose driver is not in the initramfs appears only once udev has loaded it from the
# root, which under TCG can come after network-online.target.
udevadm settle --timeout=60 || true
configured=$1
ready() {
  systemctl is-active -q network-online.target || return 1
  [ -e "/sys/class/net/$configured" ] || return 0
  ip -4 -o addr show dev "$configured" | grep -q inet
}
i=0
while [ $i -lt 90 ]; do
  ready && break
  sleep 1
  i=$((i + 1))
done
first= ip=none ifaces=
for d in /sys/class/net/*; do
  n=${d##*/}
  [ "$n" = lo ] && continue
  a=$(ip -4 -o addr show dev "$n" | awk '{ sub("/.*", "", $4); print $4; exit }')
  [ -n "$a" ] || a=none
  ifaces=$ifaces${ifaces:+,}$n:$a
  [ -n "$first" ] || { first=$n; ip=$a; }
done
echo "TARVOLIN-BOOT-OK root=$(findmnt -n -o SOURCE /) nic=${first:-none} ip=$ip ifaces=${ifaces:-none}" >/dev/ttyS0
MARKER
  chmod 755 "$r/usr/local/sbin/tarvolin-marker"
  cat >"$r/etc/systemd/system/tarvolin-marker.service" <<UNIT
[Unit]
Description=Test marker on the serial console
Wants=network-online.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/sbin/tarvolin-marker $nic_name

[Install]
WantedBy=multi-user.target
UNIT
  ln -sf /etc/systemd/system/tarvolin-marker.service \
    "$r/etc/systemd/system/multi-user.target.wants/tarvolin-marker.service"
  {
    echo "# <file system> <mount point> <type> <options> <dump> <pass>"
    echo "UUID=$uuid / ext4 errors=remount-ro 0 1"
  } >"$r/etc/fstab"
  if [ -n "$data_by_id" ]; then
    mkdir -p "$r/srv/data" "$work/data"
    # 30 s instead of systemd's 90 s for the device, for the same reason. No shorter: by
    # UUID it shows only once udev has coldplugged the disk again in the root, some 12 s
    # into a TCG boot (10 s failed the fixed guest).
    echo "$by_id /srv/data ext4 defaults,x-systemd.device-timeout=30s 0 2" >>"$r/etc/fstab"
    echo "data of $name" >"$work/data/README"
    truncate -s 8M "$work/data.ext4"
    mkfs.ext4 -q -F -L tvdata -E root_owner=0:0 -d "$work/data" "$work/data.ext4"
  fi
  if [ "$firmware" = efi ]; then
    esp_id=$(printf '%04X-%04X' $((RANDOM % 65536)) $((RANDOM % 65536)))
    mkdir -p "$r/boot/efi"
    echo "UUID=$esp_id /boot/efi vfat umask=0077 0 1" >>"$r/etc/fstab"
    echo "$esp_id" >"$cache/$variant.esp-id"
  fi
  # BIOS: GRUB's modules beside the core image. UEFI: Debian's signed GRUB reads
  # /EFI/debian/grub.cfg on the ESP, which hands over to this grub.cfg.
  mkdir -p "$r/boot/grub"
  [ "$firmware" = efi ] || cp -r /usr/lib/grub/i386-pc "$r/boot/grub/"
  printf 'set timeout=0\nsearch --no-floppy --fs-uuid --set=root %s\nlinux /boot/%s %s\ninitrd /boot/%s\nboot\n' \
    "$uuid" "$kernel" "$cmdline" "$initrd" >"$r/boot/grub/grub.cfg"
  {
    echo "source /etc/network/interfaces.d/*"
    echo ""
    echo "auto lo"
    echo "iface lo inet loopback"
    if [ "$net" = ifupdown ]; then
      echo ""
      echo "allow-hotplug $nic_name"
      echo "iface $nic_name inet dhcp"
    fi
  } >"$r/etc/network/interfaces"
  if [ "$net" = netplan ]; then
    mkdir -p "$r/etc/netplan"
    printf 'network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    %s:\n      dhcp4: true\n' \
      "$nic_name" >"$r/etc/netplan/90-tarvolin.yaml"
    chmod 600 "$r/etc/netplan/90-tarvolin.yaml"
    ln -sf /lib/systemd/system/systemd-networkd.service \
      "$r/etc/systemd/system/multi-user.target.wants/systemd-networkd.service"
    mkdir -p "$r/etc/systemd/system/network-online.target.wants"
    ln -sf /lib/systemd/system/systemd-networkd-wait-online.service \
      "$r/etc/systemd/system/network-online.target.wants/systemd-networkd-wait-online.service"
  fi
  # The tool rebuilds these images inside the libguestfs appliance, under TCG here, where
  # dracut's default gzip -9 takes most of its time: fast compression. What the images hold
  # (the fault) is the same.
  case $initramfs in
    list) echo "COMPRESSLEVEL=1" >>"$r/etc/initramfs-tools/initramfs.conf" ;;
    dracut)
      mkdir -p "$r/etc/dracut.conf.d"
      echo 'compress="gzip -1"' >"$r/etc/dracut.conf.d/40-fast-compress.conf"
      ;;
  esac
  faults_log=$work/faults.log
  {
    case $initramfs in
      list) initramfs_vmware_list "$r" "$kver" ;;
      dracut) initramfs_dracut_vmware "$r" "$kver" "$cache/debs" ;;
    esac &&
      if [ -n "$no_e1000" ]; then kernel_without_e1000 "$r" "$kver"; fi &&
      if [ "$initramfs" != most ]; then
        initramfs_check "$r" "$kver" "$vmware_drivers" "$kvm_disk_drivers ata_generic"
      fi &&
      if [ -n "$no_e1000" ]; then
        initramfs_check "$r" "$kver" "" "e1000" &&
          [ -z "$(find "$r/lib/modules/$kver" -name 'e1000.ko*')" ]
      fi
  } || { echo "variant $variant failed:" >&2; tail -n 30 "$faults_log" >&2; exit 1; }
  kib=$(du -sk "$r" | cut -f1)
  truncate -s $(((kib * 1024 * 5 / 4 + 64 * MiB) / MiB * MiB)) "$work/root.ext4"
  mkfs.ext4 -q -F -U "$uuid" -L debroot -E root_owner=0:0 -d "$r" "$work/root.ext4"
  rm -rf "$r"
  mv "$work/root.ext4" "$cache/$variant.ext4"
  [ -z "$data_by_id" ] || mv "$work/data.ext4" "$cache/$variant.data.ext4"
  echo "$key" >"$cache/$variant.key"
fi

# ---- the disk ----

root_fs=$cache/$variant.ext4
raw=$work/disk.raw
if [ "$firmware" = efi ]; then
  esp=$work/esp.fat
  mkfs.vfat -C -F 32 -n ESP -i "$(tr -d - <"$cache/$variant.esp-id")" "$esp" 65536 >/dev/null
  # The root's UUID, as the variant's grub.cfg searches for it.
  uuid=$(blkid -o value -s UUID "$root_fs")
  # shellcheck disable=SC2016 # GRUB expands $root and $prefix
  printf 'search --no-floppy --fs-uuid --set=root %s\nset prefix=($root)/boot/grub\nconfigfile $prefix/grub.cfg\n' \
    "$uuid" >"$work/grub.cfg"
  mmd -i "$esp" ::/EFI ::/EFI/debian
  mcopy -i "$esp" "$cache/efi/shimx64.efi" "$cache/efi/grubx64.efi" "$work/grub.cfg" ::/EFI/debian/
  gpt_esp_disk "$raw" "$esp" "$root_fs"
else
  data_fs=
  [ -z "$data_by_id" ] || data_fs=$cache/$variant.data.ext4
  mbr_disk "$raw" "$root_fs" 0 "$cache/core.img" "$data_fs"
fi
cache_close

if [ "$product" = esxi ]; then nic=vmxnet3 scsi=pvscsi; else nic=e1000 scsi=lsilogic; fi
rm -rf "$dir"
mkdir -p "$dir"
qemu-img convert -q -f raw -O vmdk -o "subformat=monolithicSparse,adapter_type=lsilogic" "$raw" "$dir/$name.vmdk"
rm -f "$raw"

# shellcheck source=vmx.sh
. "$here/vmx.sh"
write_vmx "$dir/$name.vmx" "$name" "$name.vmdk" "$mac" 1 "$memory"
# What write_vmx writes for every VM, turned into what this product writes.
sed -i -e "s/^scsi0.virtualDev = .*/scsi0.virtualDev = \"$scsi\"/" \
  -e "s/^ethernet0.virtualDev = .*/ethernet0.virtualDev = \"$nic\"/" "$dir/$name.vmx"
if [ "$product" = esxi ]; then
  # ESXi keeps a chosen address as static.
  sed -i -e 's/^ethernet0.addressType = .*/ethernet0.addressType = "static"/' \
    -e 's/^ethernet0.generatedAddress = /ethernet0.address = /' "$dir/$name.vmx"
  cat >>"$dir/$name.vmx" <<VMX
ethernet0.networkName = "VM Network"
ethernet0.pciSlotNumber = "$slot"
scsi0.pciSlotNumber = "$((slot == 160 ? 192 : 160))"
virtualHW.productCompatibility = "esx"
VMX
else
  cat >>"$dir/$name.vmx" <<VMX
ethernet0.connectionType = "nat"
ethernet0.generatedAddressOffset = "0"
ethernet0.pciSlotNumber = "$slot"
scsi0.pciSlotNumber = "16"
virtualHW.productCompatibility = "hosted"
VMX
fi
[ "$firmware" = efi ] && echo 'firmware = "efi"' >>"$dir/$name.vmx"
[ -z "$data_by_id" ] || echo 'disk.EnableUUID = "TRUE"' >>"$dir/$name.vmx"
head -c 8684 /dev/zero >"$dir/$name.nvram"
echo "Debian VM '$name' in $dir: firmware=$firmware net=$net nic-name=$nic_name product=$product slot=$slot mac=$mac initramfs=$initramfs${no_e1000:+ no-e1000}${data_by_id:+ data=$by_id}"
