#!/usr/bin/env bash
# Makes a VMware VM folder holding a phony Windows guest: no Windows code, only what the
# tool and libguestfs' inspection read. Its disk has an NTFS file system with
# <SystemRoot>\System32\config\SYSTEM and SOFTWARE (an empty hive from make-hive filled
# with the .reg fixtures of tests/source/fixtures/windows/ and those of windows/ beside this
# script), System32\cmd.exe as a bare PE header, the storage drivers under System32\drivers,
# INF files naming NIC PCI IDs under INF, and the partition table VMware's guests have.
#
#   make-windows-vm.sh [OPTIONS] --variant V DIR NAME
#   make-windows-vm.sh --cache DIR --make-hive PROG --prepare     only fill the cache
#
#   --variant V       server2019  Windows Server 2019, UEFI (GPT: ESP with
#                                 \EFI\Microsoft\Boot\bootmgfw.efi, then C:), on LSI SAS;
#                                 storahci Start 3 with a StartOverride in both control
#                                 sets; INF files with e1000e and no e1000; VMware Tools
#                     win10       Windows 10, BIOS (MBR), on SATA: storahci boot-start; a
#                                 static address on Ethernet0; e1000 and e1000e INF files
#                                 (one in UTF-16, as Windows writes most)
#                     xp          Windows XP, BIOS, on LSI Logic; no CriticalDeviceDatabase
#                                 entry for QEMU's IDE controller; an rtl8139 INF alone;
#                                 upper- and lower-case names as XP writes them (\WINDOWS\system32)
#                     win7        Windows 7, BIOS, on LSI SAS; intelide, atapi and pciide
#                                 Start 3 in both control sets; an e1000 INF
#                     win7-hibernated  win7 with a hiberfil.sys of a hibernated Windows:
#                                 ntfs-3g mounts the volume read-only only
#   --mac MAC         the NIC's address (default: random 00:50:56:xx:xx:xx)
#   --cache DIR       the variants' disks, built once and reused while this script and the
#                     .reg files are unchanged (default /var/tmp/tarvolin-windows-cache)
#   --make-hive PROG  the hive writer (tests/support/vms/make_hive.cpp, built with the tests);
#                     needed only when a disk is built
#
# Every missing disk is built in one guestfish launch (mkfs ntfs and a tar-in each). DIR is
# replaced; the disk is DIR/NAME.vmdk (monolithicSparse), the .vmx DIR/NAME.vmx. Run as root.
set -euo pipefail

usage() { sed -n '2,33p' "$0" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
variants="server2019 win10 xp win7 win7-hibernated"
variant='' mac='' cache=/var/tmp/tarvolin-windows-cache make_hive='' prepare=''
while [ $# -gt 0 ]; do
  case $1 in
    --variant) variant=$2; shift 2 ;;
    --mac) mac=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --make-hive) make_hive=$2; shift 2 ;;
    --prepare) prepare=1; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
if [ -z "$prepare" ]; then
  [ $# -eq 2 ] || usage
  [[ " $variants " == *" $variant "* ]] || { echo "--variant: one of $variants" >&2; exit 2; }
fi
[ -n "$mac" ] || mac=$(printf '00:50:56:%02x:%02x:%02x' $((RANDOM % 64)) $((RANDOM % 256)) $((RANDOM % 256)))

# shellcheck source=vm-disk.sh
source "$here/vm-disk.sh"
# shellcheck source=vmx.sh
source "$here/vmx.sh"
fixtures=$here/../../source/fixtures/windows

# load_variant V sets what variant V is: its fixture, guestOS, firmware, VMware disk
# controller, system root, PE machine of cmd.exe (32 or 64), its .sys files and its INF
# files ("name:ID,ID" each) and the VMware NIC.
load_variant() {
  case $1 in
    server2019)
      fixture=server2019 os=windows2019srv-64 fw=efi ctl=lsisas1068 root=Windows bits=64
      sys="storahci LSI_SAS atapi pciide" nic=e1000e
      infs="net1ic64.inf:VEN_8086&DEV_10D3 netrtx64.inf:VEN_10EC&DEV_8168" ;;
    win10)
      fixture=win10 os=windows9-64 fw=bios ctl=sata root=Windows bits=64 sys="storahci atapi"
      nic=e1000e infs="nete1g3e.inf:VEN_8086&DEV_100E,VEN_8086&DEV_100F net1ic64.inf:VEN_8086&DEV_10D3" ;;
    xp)
      fixture=xp os=winxppro fw=bios ctl=lsilogic root=WINDOWS bits=32
      sys="atapi pciide intelide symmpi" nic=e1000 infs="netrtl.inf:VEN_10EC&DEV_8139" ;;
    win7 | win7-hibernated)
      fixture=win7 os=windows7-64 fw=bios ctl=lsisas1068 root=Windows bits=64
      sys="intelide atapi pciide LSI_SAS" nic=e1000
      infs="nete1g3e.inf:VEN_8086&DEV_100E,VEN_8086&DEV_100F" ;;
    *) echo "make-windows-vm.sh: unknown variant $1" >&2; exit 2 ;;
  esac
}

# pe_header FILE BITS SUBSYSTEM: the headers of an executable without sections, enough for
# file(1): "PE32+ executable (console) x86-64" for 64, "PE32 executable ... Intel 80386"
# for 32. SUBSYSTEM: 1 native (a driver), 3 console, 10 an EFI application.
pe_header() {
  local file=$1 bits=$2 sub=$3 machine='\x4c\x01' magic='\x0b\x01' opt=224
  if [ "$bits" = 64 ]; then machine='\x64\x86' magic='\x0b\x02' opt=240; fi
  {
    printf 'MZ'; head -c 58 /dev/zero; printf '\x80\0\0\0'; head -c 64 /dev/zero
    # PE signature; COFF header: machine, no sections, a time stamp, no symbols, the
    # optional header's size, an executable image for a 32-bit word machine.
    printf 'PE\0\0%b\0\0\0\0\0\x5e\0\0\0\0\0\0\0\0%b\0\x22\x01' "$machine" "\\x$(printf %02x "$opt")"
    # The optional header: its magic, then zeros up to the subsystem at offset 68.
    printf '%b' "$magic"; head -c 66 /dev/zero; printf '%b\0' "\\x$(printf %02x "$sub")"
    head -c $((opt - 70)) /dev/zero
  } >"$file"
}

# inf_file FILE IDS [utf16]: an INF of the net class naming each PCI ID (comma-separated).
inf_file() {
  local file=$1 ids=$2 id text
  text=$'[Version]\r\nSignature   = "$WINDOWS NT$"\r\nClass       = Net\r\n'
  text+=$'ClassGUID   = {4d36e972-e325-11ce-bfc1-08002be10318}\r\n\r\n'
  text+=$'[Manufacturer]\r\n%Vendor% = Devices, NTamd64\r\n\r\n[Devices.NTamd64]\r\n'
  IFS=, read -ra id <<<"$ids"
  for ids in "${id[@]}"; do text+="%${ids##*DEV_}.DeviceDesc% = Adapter.ndi, PCI\\${ids}"$'\r\n'; done
  if [ "${3:-}" = utf16 ]; then
    { printf '\xff\xfe'; printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE; } >"$file"
  else
    printf '%s' "$text" >"$file"
  fi
}

# stage_tree V TREE: the files of variant V's C: volume under TREE.
stage_tree() {
  local v=$1 tree=$2 fixture os fw ctl root bits sys infs nic d f sys32 config drivers inf first=1
  load_variant "$v"
  sys32=System32 config=config drivers=drivers inf=INF
  if [ "$v" = xp ]; then sys32=system32 inf=inf; fi
  d=$tree/$root/$sys32
  mkdir -p "$d/$config" "$d/$drivers" "$tree/$root/$inf"
  # What libguestfs' inspection reads besides the fixture's values: the computer's name, in
  # each control set the fixture has (a set of its own would lack every driver).
  {
    printf 'Windows Registry Editor Version 5.00\n'
    grep -o 'SYSTEM\\ControlSet00[0-9]' "$fixtures/$fixture-system.reg" | sort -u |
      while IFS= read -r set; do
        printf '\n[HKEY_LOCAL_MACHINE\\%s\\Control\\ComputerName\\ComputerName]\n' "$set"
        printf '"ComputerName"="TARVOLIN-%s"\n' "${fixture^^}"
      done
  } >"$tree.name.reg"
  local system_regs=("$fixtures/$fixture-system.reg" "$tree.name.reg")
  local software_regs=("$fixtures/$fixture-software.reg")
  if [ -f "$here/windows/$v-system.reg" ]; then system_regs+=("$here/windows/$v-system.reg"); fi
  # XP names its hives in lower case.
  if [ "$v" = xp ]; then
    "$make_hive" "$d/$config/system" 'HKEY_LOCAL_MACHINE\SYSTEM' "${system_regs[@]}"
    "$make_hive" "$d/$config/software" 'HKEY_LOCAL_MACHINE\SOFTWARE' "${software_regs[@]}"
  else
    "$make_hive" "$d/$config/SYSTEM" 'HKEY_LOCAL_MACHINE\SYSTEM' "${system_regs[@]}"
    "$make_hive" "$d/$config/SOFTWARE" 'HKEY_LOCAL_MACHINE\SOFTWARE' "${software_regs[@]}"
  fi
  pe_header "$d/cmd.exe" "$bits" 3
  for f in $sys; do pe_header "$d/$drivers/$f.sys" "$bits" 1; done
  for f in $infs; do
    if [ "$v" = win10 ] && [ $first = 1 ]; then
      inf_file "$tree/$root/$inf/${f%%:*}" "${f#*:}" utf16
    else
      inf_file "$tree/$root/$inf/${f%%:*}" "${f#*:}"
    fi
    first=0
  done
  # Inbox INFs of other classes, which name no NIC.
  printf '[Version]\r\nClass = HDC\r\n[Devices]\r\n%%Desc%% = ide, PCI\\VEN_8086&DEV_7010\r\n' \
    >"$tree/$root/$inf/mshdc.inf"
  if [ "$v" = win7-hibernated ]; then
    # What Windows writes when it hibernates: the header's signature, then the saved memory.
    { printf 'HIBR'; head -c $((64 * 1024 - 4)) /dev/zero; } >"$tree/hiberfil.sys"
  fi
}

# stage_disk V RAW: the partition table of variant V (NTFS left to guestfish); prints the
# partition number of C:.
stage_disk() {
  local v=$1 raw=$2 fixture os fw ctl root bits sys infs nic esp
  load_variant "$v"
  rm -f "$raw"
  if [ "$fw" = efi ]; then
    esp=$raw.esp
    rm -f "$esp"
    mkfs.vfat -C -F 16 -n SYSTEM "$esp" $((16 * 1024)) >/dev/null
    mmd -i "$esp" ::/EFI ::/EFI/Microsoft ::/EFI/Microsoft/Boot
    pe_header "$raw.efi" 64 10
    mcopy -i "$esp" "$raw.efi" ::/EFI/Microsoft/Boot/bootmgfw.efi
    head -c 16384 /dev/zero | tr '\0' 'Z' >"$raw.bcd"
    mcopy -i "$esp" "$raw.bcd" ::/EFI/Microsoft/Boot/BCD
    truncate -s 80M "$raw"
    # The partition GUID of C: is the one its MountedDevices entry names.
    sgdisk -o -n 1:2048:+16M -t 1:ef00 -c 1:"EFI system partition" -n 2:0:0 -t 2:0700 \
      -c 2:"Basic data partition" -u 2:0F2D4C1E-3B2D-4E5F-8A9B-0C1D2E3F4A5B "$raw" >/dev/null
    put "$esp" "$raw" 2048
    rm -f "$esp" "$raw.efi" "$raw.bcd"
    echo 2
  else
    truncate -s 64M "$raw"
    # The disk signature of C:'s MountedDevices entry (win10's windows/win10-system.reg).
    printf 'label: dos\nlabel-id: 0x0a1b2c3d\nstart=2048, type=7, bootable\n' |
      sfdisk -q "$raw" >/dev/null
    echo 1
  fi
}

# The digest of what the disks are made of: a change rebuilds them all.
inputs_digest() {
  cat "$0" "$here/vm-disk.sh" "$fixtures"/*.reg "$here"/windows/*.reg | sha256sum | cut -d' ' -f1
}

# build_disks V...: builds the disks of the variants given in one guestfish launch.
build_disks() {
  local work v part script=() args=() letters=abcdefghijklmnop i=0 dev
  if [ -z "$make_hive" ] || [ ! -x "$make_hive" ]; then
    echo "--make-hive: the built make-hive is needed" >&2
    exit 2
  fi
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/make-windows-vm.XXXXXX")
  # shellcheck disable=SC2064 # the folder of this call
  trap "rm -rf '$work'" EXIT
  for v in "$@"; do
    stage_tree "$v" "$work/$v.tree"
    tar -C "$work/$v.tree" -cf "$work/$v.tar" .
    part=$(stage_disk "$v" "$work/$v.raw")
    dev=/dev/sd${letters:i:1}$part
    args+=(-a "$work/$v.raw")
    script+=("mkfs ntfs $dev" "mount $dev /" "tar-in $work/$v.tar /" "umount /")
    i=$((i + 1))
  done
  printf '%s\n' run "${script[@]}" | guestfish "${args[@]}"
  for v in "$@"; do
    qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse "$work/$v.raw" "$cache/$v.vmdk.part"
    mv "$cache/$v.vmdk.part" "$cache/$v.vmdk"
  done
  rm -rf "$work"
  trap - EXIT
}

if [ "$(id -u)" -ne 0 ]; then
  echo "make-windows-vm.sh: run as root (guestfish)" >&2
  exit 1
fi
cache_open "$cache"
digest=$(inputs_digest)
if [ "$(cat "$cache/inputs.sha256" 2>/dev/null)" != "$digest" ]; then
  rm -f "$cache"/*.vmdk "$cache/inputs.sha256"
fi
wanted=$variant missing=()
[ -z "$prepare" ] || wanted=$variants
for v in $wanted; do
  [ -s "$cache/$v.vmdk" ] || missing+=("$v")
done
if [ ${#missing[@]} -gt 0 ]; then
  build_disks "${missing[@]}"
  echo "$digest" >"$cache/inputs.sha256"
  echo "make-windows-vm.sh: built ${missing[*]}" >&2
fi
cache_close
[ -z "$prepare" ] || exit 0

dir=$1 name=$2
load_variant "$variant"
rm -rf "$dir"
mkdir -p "$dir"
cp --sparse=always "$cache/$variant.vmdk" "$dir/$name.vmdk"
case $ctl in
  sata) disk_lines="sata0.present = \"TRUE\"
sata0:0.present = \"TRUE\"
sata0:0.fileName = \"$name.vmdk\"" ;;
  *) disk_lines="scsi0.present = \"TRUE\"
scsi0.virtualDev = \"$ctl\"
scsi0:0.present = \"TRUE\"
scsi0:0.fileName = \"$name.vmdk\"
scsi0:0.deviceType = \"scsi-hardDisk\"" ;;
esac
extra="guestOS = \"$os\"
$disk_lines
ethernet0.virtualDev = \"$nic\"
ethernet0.pciSlotNumber = \"160\""
[ "$fw" = bios ] || extra+=$'\n'"firmware = \"$fw\""
write_vmx "$dir/$name.vmx" "$name" "" "$mac" 2 2048 "$extra"
