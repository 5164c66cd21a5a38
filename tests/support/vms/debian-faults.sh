# shellcheck shell=bash
# Sourced by make-debian-vm.sh: what makes its Debian guest one that boots on VMware's
# hardware and not on the SATA disk and e1000 NIC of a migrated VM, as production guests do.
#   guest_debs_fetch TREE DEBS SCRATCH
#                                fetches the .debs of dracut and lvm2 (with what they need
#                                beyond TREE) with TREE's own apt, in a copy of TREE at
#                                SCRATCH (removed), into DEBS/<package>
#   in_root ROOT CMD...          runs CMD chrooted in ROOT with /proc, /sys and /dev mounted
#                                in a mount namespace of its own (they go when it ends)
#   initramfs_vmware_list ROOT KVER
#                                initramfs-tools with MODULES=list and VMware's drivers alone
#   initramfs_dracut_vmware ROOT KVER DEBS
#                                dracut in place of initramfs-tools, its image holding
#                                VMware's drivers alone, as host-only made it on VMware
#   kernel_without_e1000 ROOT KVER
#                                the e1000 module removed (what a RHEL 8 kernel looks like)
#   initramfs_check ROOT KVER HAS LACKS
#                                fails unless the initramfs holds every module of HAS and
#                                none of LACKS (space-separated names)
# ROOT's initramfs is rebuilt by each of the three; none needs the network. What the tools
# print goes to $faults_log; each returns non-zero on failure.

# The storage drivers of VMware's virtual hardware, and what a SATA or virtio disk needs.
vmware_drivers="mptspi mptsas vmw_pvscsi sd_mod ext4"
# shellcheck disable=SC2034 # the sourcing script checks for them
kvm_disk_drivers="ahci libahci libata ata_piix virtio_blk"
faults_log=${faults_log:-/dev/null}

guest_debs_fetch() {
  local tree=$1 debs=$2 apt=$3 p
  # A copy: the cached tree keeps no package lists.
  rm -rf "$apt"
  cp -a "$tree" "$apt" || return 1
  mkdir -p "$apt/debs"
  chroot "$apt" apt-get -qq update >>"$faults_log" 2>&1 || return 1
  for p in dracut lvm2; do
    mkdir -p "$apt/debs/$p/partial"
    chroot "$apt" apt-get -qq -y --no-install-recommends --download-only \
      -o Dir::Cache::archives="/debs/$p" install "$p" >>"$faults_log" 2>&1 || return 1
    rm -rf "$apt/debs/$p/partial" "$apt/debs/$p/lock"
  done
  rm -rf "$debs"
  mv "$apt/debs" "$debs"
  rm -rf "$apt"
}

in_root() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m --propagation private sh -c '
    r=$1; shift
    mount -t proc proc "$r/proc" && mount -t sysfs sys "$r/sys" && mount --bind /dev "$r/dev" &&
      exec chroot "$r" "$@"' in_root "$@"
}

# The tree drops drivers of hardware no test VM has; the module index must say so.
_faults_depmod() {
  depmod -b "$1" "$2"
}

initramfs_vmware_list() {
  local r=$1 kver=$2 m
  sed -i 's/^MODULES=.*/MODULES=list/' "$r/etc/initramfs-tools/initramfs.conf"
  for m in $vmware_drivers; do echo "$m" >>"$r/etc/initramfs-tools/modules"; done
  _faults_depmod "$r" "$kver" || return 1
  in_root "$r" update-initramfs -u -k "$kver" >>"$faults_log" 2>&1
}

initramfs_dracut_vmware() {
  local r=$1 kver=$2 debs=$3
  mkdir -p "$r/tmp/dracut-debs"
  cp "$debs"/dracut/*.deb "$r/tmp/dracut-debs/" || return 1
  _faults_depmod "$r" "$kver" || return 1
  # In place before the package: its trigger builds the image for the tree's kernel.
  mkdir -p "$r/etc/dracut.conf.d"
  cat >"$r/etc/dracut.conf.d/50-vmware.conf" <<CONF
# The image host-only mode made on the VMware VM: its storage drivers, nothing else.
hostonly="no"
drivers="$vmware_drivers"
omit_dracutmodules+=" qemu qemu-net crypt dm dmraid mdraid lvm multipath nvdimm "
CONF
  in_root "$r" sh -c 'dpkg --purge --force-depends initramfs-tools initramfs-tools-core &&
    dpkg -i /tmp/dracut-debs/*.deb' >>"$faults_log" 2>&1 || return 1
  rm -rf "$r/tmp/dracut-debs"
}

kernel_without_e1000() {
  local r=$1 kver=$2
  rm -rf "$r/lib/modules/$kver/kernel/drivers/net/ethernet/intel/e1000"
  _faults_depmod "$r" "$kver" || return 1
  if [ -x "$r/usr/sbin/update-initramfs" ]; then
    in_root "$r" update-initramfs -u -k "$kver" >>"$faults_log" 2>&1
  else
    in_root "$r" dracut -q -f --kver "$kver" >>"$faults_log" 2>&1
  fi
}

initramfs_check() {
  local r=$1 kver=$2 has=$3 lacks=$4 list m
  list=$(lsinitramfs "$r/boot/initrd.img-$kver" | sed -n 's|.*/\([^/]*\)\.ko\(\.[a-z]*\)\{0,1\}$|\1|p')
  for m in $has; do
    grep -qx "$m" <<<"$list" || { echo "initrd.img-$kver lacks $m.ko" >&2; return 1; }
  done
  for m in $lacks; do
    ! grep -qx "$m" <<<"$list" || { echo "initrd.img-$kver still holds $m.ko" >&2; return 1; }
  done
}
