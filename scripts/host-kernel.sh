# shellcheck shell=bash
# Sourced: the host's kernels, for the scripts that boot one (the KVM probe, the bootable
# test guests).
#   newest_kernel   prints the path of the newest /boot/vmlinuz-* by version, or
#                   nothing (and fails) when /boot holds none

newest_kernel() {
  local kernel
  kernel=$(find /boot -maxdepth 1 -name 'vmlinuz-*' | sort -V | tail -n 1)
  [ -n "$kernel" ] || return 1
  echo "$kernel"
}
