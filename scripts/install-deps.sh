#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running tarvolin-v2v need.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it uses apt-get)" >&2
  exit 1
fi

packages=(
  # build and unit tests
  cmake g++ make pkg-config googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
  # the run report's JSON
  nlohmann-json3-dev
  # the programs the tool drives, and a host that can define BIOS and UEFI domains
  qemu-utils libvirt-daemon-system libvirt-clients libvirt-daemon-driver-qemu qemu-system-x86 ovmf
  virtinst libguestfs-tools linux-image-amd64 dnsmasq-base
  # test fixtures: partition tables, FAT file systems, non-root runs
  gdisk dosfstools mtools util-linux
  # a host bridge made by the NIC tests (ip link)
  iproute2
  # bootable test guests (tests/support/vms/make-bootable-vm.sh): root, BIOS loader, MBR tables
  busybox-static grub-pc-bin fdisk e2fsprogs initramfs-tools
  # real Debian guests (tests/support/vms/make-debian-vm.sh) and netplan YAML (--keep-nic-names)
  debootstrap libyaml-cpp-dev
  # the guest's initramfs listing (gzip, zstd, xz, lz4 cpio archives)
  libarchive-dev
  # Windows guests' registry hives: the library, and for the tests' fixture hives
  # hivexregedit (libwin-hivex-perl) and hivexget (libhivex-bin)
  libhivex-dev libwin-hivex-perl libhivex-bin
  # phony Windows guests (tests/support/vms/make-windows-vm.sh): NTFS, read back with ntfscat
  # (libguestfs-tools pulls it in too)
  ntfs-3g
  # packaging and manual page checks
  dpkg-dev lintian mandoc groff man-db bash-completion
  # benchmark: /usr/bin/time and pgrep
  time procps
  # fleet playbook (contrib/ansible, the collection tarvolin.v2v), its test and its lint
  ansible-core ansible-lint yamllint
  # script checks (scripts/test.sh)
  shellcheck
  # the two-host fleet test: namespaces, links, and SSH into the hosts
  iproute2 openssh-server openssh-client
  # sources where they live: OVF envelopes (libxml2), manifest digests (libcrypto), disks read
  # over SSH (nbdkit's ssh plugin) and shown as local files (qemu-storage-daemon's FUSE
  # export); qemu's own ssh driver only for the transport benchmark
  libxml2-dev libssl-dev nbdkit qemu-system-common fuse3 qemu-block-extra
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
