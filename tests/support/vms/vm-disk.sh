# shellcheck shell=bash
# Sourced: what the test-guest builders (make-bootable-vm.sh, make-debian-vm.sh) share: a
# cache folder held under a lock, and raw disks assembled from file-system images.
#   cache_open DIR        makes DIR, sets cache to its absolute path and takes its lock;
#                         one builder at a time fills a cache, readers of a full one wait
#                         only briefly. The lock holds until cache_close or the exit
#   cache_close           lets the next builder in
#   put IMAGE RAW SECTOR  writes a file-system image into the raw disk at that sector
#   mib_of FILE           the file's size in MiB, rounded up
#   mbr_disk RAW FS [MIN_MIB [CORE_IMG [DATA_FS]]]
#                         an MBR disk of at least MIN_MIB MiB with FS as its bootable
#                         partition 1 from sector 2048 (1 MiB), given CORE_IMG GRUB's boot
#                         sector and that core image in front of it, and given DATA_FS that
#                         image as partition 2 right after partition 1
#   gpt_esp_disk RAW ESP [ROOT_FS [MIN_MIB]]
#                         a GPT disk of at least MIN_MIB MiB with the ESP image as partition
#                         1 from sector 2048 and, when given, ROOT_FS as partition 2
MiB=1048576

cache_open() {
  mkdir -p "$1"
  cache=$(cd "$1" && pwd)
  exec {cache_lock}>"$cache/.lock"
  flock "$cache_lock"
}

cache_close() {
  flock -u "$cache_lock"
}

put() {
  dd if="$1" of="$2" bs=1M oflag=seek_bytes seek=$(($3 * 512)) conv=notrunc,sparse status=none
}

mib_of() {
  echo $((($(stat -c %s "$1") + MiB - 1) / MiB))
}

mbr_disk() {
  local raw=$1 fs=$2 min=${3:-0} core=${4:-} data=${5:-} fs_mib data_mib=0 size
  fs_mib=$(mib_of "$fs")
  [ -z "$data" ] || data_mib=$(mib_of "$data")
  size=$((fs_mib + data_mib + 2))
  [ "$size" -ge "$min" ] || size=$min
  truncate -s "${size}M" "$raw"
  if [ -z "$data" ]; then
    echo 'start=2048, type=83, bootable' | sfdisk -q "$raw" >/dev/null
  else
    printf 'start=2048, size=%d, type=83, bootable\nstart=%d, type=83\n' \
      $((fs_mib * 2048)) $((2048 + fs_mib * 2048)) | sfdisk -q "$raw" >/dev/null
    put "$data" "$raw" $((2048 + fs_mib * 2048))
  fi
  put "$fs" "$raw" 2048
  if [ -n "$core" ]; then
    dd if=/usr/lib/grub/i386-pc/boot.img of="$raw" bs=440 count=1 conv=notrunc status=none
    dd if="$core" of="$raw" bs=512 seek=1 conv=notrunc status=none
  fi
}

gpt_esp_disk() {
  local raw=$1 esp=$2 root_fs=${3:-} min=${4:-0} esp_mib root_mib=0 args size
  esp_mib=$(mib_of "$esp")
  [ -n "$root_fs" ] && root_mib=$(mib_of "$root_fs")
  size=$((esp_mib + root_mib + 2))
  [ "$size" -ge "$min" ] || size=$min
  truncate -s "${size}M" "$raw"
  args=(-o -n "1:2048:+${esp_mib}M" -t 1:ef00 -c 1:EFI)
  [ -n "$root_fs" ] && args+=(-n 2:0:0 -t 2:8300)
  sgdisk "${args[@]}" "$raw" >/dev/null
  put "$esp" "$raw" 2048
  if [ -n "$root_fs" ]; then
    put "$root_fs" "$raw" "$(sgdisk -i 2 "$raw" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')"
  fi
}
