# Sourced: small VMware VM folders for the playbook tests (ansible-test.sh, fleet-test.sh),
# each with one disk, written with write_vmx of vmx.sh.
#   make_test_vm DIR NAME MAC KIND
#     DIR   the folder to make         NAME  the VM's display name
#     MAC   the NIC's address          KIND  plain: a 16 MiB disk that converts;
#           delta: a snapshot delta on a parent disk (a dry run refuses it);
#           damaged: a streamOptimized disk whose first grain is overwritten (the dry run
#           passes, qemu-img fails); stuck: a flat extent that is a FIFO, so that qemu-img
#           waits for a writer for ever (a run that only a time limit ends)
# shellcheck shell=bash source=vmx.sh
source "$(dirname "${BASH_SOURCE[0]}")/vmx.sh"

make_test_vm() {
  local dir=$1 name=$2 disk over
  mkdir -p "$dir"
  case $4 in
    plain)
      disk=$name.vmdk
      qemu-img create -q -f vmdk "$dir/$disk" 16M
      ;;
    delta)
      disk=$name-000001.vmdk
      qemu-img create -q -f vmdk "$dir/$name.vmdk" 16M
      qemu-img create -q -f vmdk -b "$name.vmdk" -F vmdk "$dir/$disk"
      ;;
    damaged)
      disk=$name.vmdk
      head -c 4M /dev/urandom >"$dir.raw"
      truncate -s 16M "$dir.raw"
      qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized "$dir.raw" "$dir/$disk"
      rm -f "$dir.raw"
      # The first grain follows the header's overHead sectors: a 12-byte marker, then zlib.
      over=$(od -An -t u8 -j 64 -N 8 "$dir/$disk" | tr -d ' ')
      head -c 64 /dev/zero | tr '\0' '\377' |
        dd of="$dir/$disk" bs=1 seek=$((over * 512 + 32)) conv=notrunc status=none
      ;;
    stuck)
      disk=$name.vmdk
      mkfifo "$dir/$name-flat.vmdk"
      printf '%s\n' '# Disk DescriptorFile' version=1 CID=12345678 parentCID=ffffffff \
        'createType="monolithicFlat"' "RW 32768 FLAT \"$name-flat.vmdk\" 0" >"$dir/$disk"
      ;;
    *)
      echo "make_test_vm: unknown kind $4" >&2
      return 1
      ;;
  esac
  write_vmx "$dir/$name.vmx" "$name" "$disk" "$3"
}
