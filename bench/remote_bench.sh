#!/usr/bin/env bash
# Benchmark (not a test): sources read where they lie, against what an operator does without
# that. The VMs sit on an ESXi-like host (tests/support/esx-host.sh) whose link is limited
# with tc to RATE each way, so that the network is the bottleneck:
#   link      ssh HOST cat EXTENT >/dev/null: what the link can carry (the limit)
#   ssh       tarvolin-v2v -p ssh://... -y of an ESXi VM whose flat extent holds 1 GiB of
#             random data (goal: within 1.15 of link)
#   scp+local scp -r of the folder, then tarvolin-v2v -p of the copy: each part's time
#   sparse    tarvolin-v2v over SSH of a Workstation monolithicSparse disk of 8 GiB holding
#             1 GiB of random data (goal: about what ssh costs, not eight times that)
#   nbdkit    the transport alone: qemu-img convert of the extent as nbdkit's ssh plugin
#             serves it (what the tool reads through), into a qcow2
#   qemu-ssh  the same through qemu's own ssh block driver (the transport not chosen)
#   ova       tarvolin-v2v -p of an OVA of the ESXi VM (tests/support/vms/make-ova.sh), in
#             place, against tar -x of it followed by a run on the extracted OVF folder
# For each: the median of RUNS runs (default 3) and the peak extra disk space on the KVM
# host beyond the qcow2 it ends with (the scratch folders, the tool's /tmp folders and any
# copy), sampled every 0.2 s with du. Guest check off (--no-guest-check): the disks hold
# random data. Needs about 12 GiB in SCRATCH (default /var/tmp/tarvolin-bench-remote).
# Run as root:
#   bench/remote_bench.sh [TOOL]     TOOL: a built tarvolin-v2v (default: a Release build
#                                    made in build/bench)
# RATE (default 800mbit) in tc's units.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${SCRATCH:-/var/tmp/tarvolin-bench-remote}
runs=${RUNS:-3}
rate=${RATE:-800mbit}
name=tarvolin-bench-remote
mac=00:50:56:3b:be:27
esx=$root/tests/support/esx-host.sh
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
# shellcheck source=../tests/support/vms/vmx.sh
source "$root/tests/support/vms/vmx.sh"

[ "$(id -u)" -eq 0 ] || { echo "remote_bench.sh: run as root" >&2; exit 1; }
if [ $# -ge 1 ]; then
  tool=$(realpath "$1")
else
  echo "Building tarvolin-v2v (Release, no sanitizers) in $root/build/bench"
  # shellcheck source=../scripts/build-release.sh
  source "$root/scripts/build-release.sh"
  tool=$(build_release "$root" "$root/build/bench")
fi

# shellcheck source=../scripts/libvirt-host.sh
source "$root/scripts/libvirt-host.sh"
host=$scratch/esx
out=$scratch/out
copy=$scratch/copy
cleanup_run() {
  libvirt_undefine "$name" 2>/dev/null || true
  rm -rf "${out:?}"/* "$copy"
}
cleanup() {
  cleanup_run
  libvirt_remove_pools_of "$out"
  bash "$esx" down "$host" || true
  libvirt_down
}
trap cleanup EXIT
libvirt_up >/dev/null
mkdir -p "$out" "$scratch"
rm -rf "$host"
bash "$esx" up "$host" >/dev/null
address=$(cat "$host/address")
store=$(cat "$host/datastore")

# ---- the VMs (kept in SCRATCH between runs of the benchmark, copied onto the host) ----

gib=1073741824
src=$scratch/vms
if [ ! -e "$src/ready" ]; then
  echo "Making the VMs: an ESXi flat extent with 1 GiB of random data, a sparse 8 GiB disk"
  rm -rf "$src"
  mkdir -p "$src/esxi" "$src/sparse"
  head -c "$gib" /dev/urandom >"$src/esxi/$name-flat.vmdk"
  sectors=$((gib / 512))
  cat >"$src/esxi/$name.vmdk" <<EOF
# Disk DescriptorFile
version=1
encoding="UTF-8"
CID=3f2a1b4c
parentCID=ffffffff
createType="vmfs"

# Extent description
RW $sectors VMFS "$name-flat.vmdk"

# The Disk Data Base
#DDB

ddb.adapterType = "lsilogic"
ddb.geometry.cylinders = "$((sectors / 16065))"
ddb.geometry.heads = "255"
ddb.geometry.sectors = "63"
ddb.thinProvisioned = "1"
ddb.virtualHWVersion = "19"
EOF
  write_vmx "$src/esxi/$name.vmx" "$name" "$name.vmdk" "$mac" 2 2048
  # 1 GiB of data in 8 GiB: the first 512 MiB and 512 MiB in the middle.
  truncate -s 8G "$src/sparse.raw"
  dd if="$src/esxi/$name-flat.vmdk" of="$src/sparse.raw" bs=1M count=512 conv=notrunc status=none
  dd if="$src/esxi/$name-flat.vmdk" of="$src/sparse.raw" bs=1M skip=512 seek=4096 count=512 \
    conv=notrunc status=none
  qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse "$src/sparse.raw" \
    "$src/sparse/$name.vmdk"
  rm -f "$src/sparse.raw"
  write_vmx "$src/sparse/$name.vmx" "$name" "$name.vmdk" "$mac" 2 2048
  : >"$src/ready"
fi
esxi_vm="$store/App Server 01"
sparse_vm="$store/Workstation VM"
cp -a "$src/esxi" "$esxi_vm"
cp -a "$src/sparse" "$sparse_vm"
uri() { printf 'ssh://root@%s%s' "$address" "${1// /%20}"; }

ova=
if [ -x "$root/tests/support/vms/make-ova.sh" ]; then
  ova=$scratch/ova/$name.ova
  [ -s "$ova" ] || bash "$root/tests/support/vms/make-ova.sh" "$src/esxi" "$scratch/ova" >/dev/null
fi

# ---- measuring ----

# Disk space the KVM host uses for this benchmark, in KiB: the output folder, the copy and
# the tool's scratch folders.
used_kib() {
  # du fails for a folder that is not there (yet, or any more): that counts nothing.
  { du -sk "$out" "$copy" /tmp/tarvolin-v2v-* 2>/dev/null || true; } | awk '{ s += $1 } END { print s + 0 }'
}
# timed COMMAND...: runs it, printing "seconds peak_kib"; its output goes to SCRATCH/run.log.
timed() {
  local t0 t1 pid peak=0 u
  sync
  t0=$(now)
  "$@" >"$scratch/run.log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    u=$(used_kib)
    [ "$u" -gt "$peak" ] && peak=$u
    sleep 0.2
  done
  wait "$pid" || { cat "$scratch/run.log" >&2; return 1; }
  t1=$(now)
  u=$(used_kib)
  [ "$u" -gt "$peak" ] && peak=$u
  echo "$(calc "$t1 - $t0") $peak"
}
operator() { bash "$esx" as-operator "$host" "$@"; }
link_read() { operator ssh "root@$address" "cat '$esxi_vm/$name-flat.vmdk'" >/dev/null; }
run_ssh() { operator "$tool" --no-guest-check -p "$(uri "$1")" -o "$out" -y; }
scp_copy() { operator scp -q -r "root@$address:$esxi_vm" "$copy"; }
# In a mount namespace of its own too: du must not see the disks the tool's FUSE files
# serve, only what is written.
run_local() { operator "$tool" --no-guest-check -p "$1" -o "$out" -y; }
extract() { mkdir -p "$copy" && tar -xf "$ova" -C "$copy"; }
extent_json() {  # the flat extent through qemu's ssh driver, as a json: filename
  printf 'json:{"driver":"raw","file":{"driver":"ssh","server":{"host":"%s","port":"22"},"user":"root","path":"%s"}}' \
    "$address" "$esxi_vm/$name-flat.vmdk"
}
qemu_ssh() { operator qemu-img convert -f raw -O qcow2 "$(extent_json)" "$out/$name.qcow2"; }
# nbdkit forks once its socket is ready; its pid file ends it.
nbdkit_ssh() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  operator bash -c 'sock=$(mktemp -u /tmp/tarvolin-bench-XXXXXX.sock)
    nbdkit -r -U "$sock" -P "$sock.pid" ssh host="$1" user=root path="$2" || exit 1
    qemu-img convert -f raw -O qcow2 "nbd+unix:///?socket=$sock" "$3"; rc=$?
    kill "$(cat "$sock.pid")"; rm -f "$sock" "$sock.pid"; exit $rc' _ "$address" "$esxi_vm/$name-flat.vmdk" "$out/$name.qcow2"
}

bash "$esx" shape "$host" "$rate"
echo "Link: $rate each way (tc tbf) to $address; $runs runs of each"
declare -A times=() peaks=()
row() {  # row NAME COMMAND...: one timed run, noted under NAME
  local t p
  read -r t p < <(timed "${@:2}")
  times[$1]+="$t " peaks[$1]+="$p "
}
qcow2_kib() { du -sk "$out" | cut -f1; }
declare -A finals=()
for i in $(seq 1 "$runs"); do
  row link link_read
  row ssh run_ssh "$esxi_vm"; finals[ssh]=$(qcow2_kib); cleanup_run
  row scp scp_copy
  row local run_local "$copy"; finals[local]=$(qcow2_kib); cleanup_run
  row sparse run_ssh "$sparse_vm"; finals[sparse]=$(qcow2_kib); cleanup_run
  row nbdkit nbdkit_ssh; finals[nbdkit]=$(qcow2_kib); cleanup_run
  row qemussh qemu_ssh; finals[qemussh]=$(qcow2_kib); cleanup_run
  if [ -n "$ova" ]; then
    row ova run_local "$ova"; finals[ova]=$(qcow2_kib); cleanup_run
    row extract extract
    row ovf run_local "$copy"; finals[ovf]=$(qcow2_kib); cleanup_run
  fi
  echo "run $i done"
done

# ---- the table ----

med() { read -ra v <<<"${times[$1]}"; median "${v[@]}"; }
# The peak beyond the qcow2 the run ends with, in MiB (a copy's peak has no qcow2).
extra() {
  local p
  read -ra v <<<"${peaks[$1]}"
  p=$(max "${v[@]}")
  calc "($p - ${finals[$1]:-0}) / 1024"
}
link=$(med link)
echo
printf '%-44s %10s %10s %14s\n' "" "median s" "vs link" "peak extra MiB"
line() { printf '%-44s %10.2f %10.2f %14.0f\n' "$1" "$2" "$(calc "$2 / $link")" "$3"; }
line "ssh cat of the 1 GiB extent (the link)" "$link" 0
line "tarvolin-v2v over SSH (goal: <= 1.15)" "$(med ssh)" "$(extra ssh)"
s=$(med scp) l=$(med local)
# The copy is there while the local run reads it: that run's peak holds it.
line "scp -r of the folder" "$s" "$(extra scp)"
line "  then tarvolin-v2v of the copy" "$l" "$(extra local)"
line "  scp -r + local, together" "$(calc "$s + $l")" "$(extra local)"
line "sparse 8 GiB, 1 GiB data, over SSH" "$(med sparse)" "$(extra sparse)"
line "transport: qemu-img via nbdkit's ssh plugin" "$(med nbdkit)" "$(extra nbdkit)"
line "transport: qemu-img via qemu's ssh driver" "$(med qemussh)" "$(extra qemussh)"
if [ -n "$ova" ]; then
  line "OVA in place (local, not over the link)" "$(med ova)" "$(extra ova)"
  e=$(med extract) o=$(med ovf)
  line "tar -x of the OVA" "$e" "$(extra extract)"
  line "  then tarvolin-v2v of the OVF folder" "$o" "$(extra ovf)"
  line "  tar -x + local, together" "$(calc "$e + $o")" "$(extra ovf)"
else
  echo "(no OVA rows: tests/support/vms/make-ova.sh is not there)"
fi
