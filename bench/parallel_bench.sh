#!/usr/bin/env bash
# Benchmark (not a test): K = 1, 2, 4, 8 real migrations of different VMs at once by
# tarvolin-v2v (-y -v, all into one scratch output folder), against K bare
#   qemu-img convert -p -f vmdk -O qcow2
# of the same disks at once. Batches alternate, RUNS of each (default 3); the median wall
# time of each batch and the ratio tool/bare are reported per K.
#
# The fixed cost per run (steps 1-2, virt-install, virsh define, and the wait for the host
# lock that serialises the definitions of concurrent runs) does not grow with the disk, so
# it is measured in the same way on VMs whose disks hold 1 MiB (tool batch minus bare batch
# at the same K) and reported both included (raw ratio) and subtracted (net ratio).
# Where the lock's wait shows up: every run logs "Host lock taken after N ms." at -v (and
# "Waiting for the host lock ..." when another run held it); the sum and the largest wait
# per batch are reported.
#
# Each VM has one VMDK of DISK_MIB (default 2048) virtual MiB holding DATA_MIB (default 512)
# MiB of random data. Release build without sanitizers in build/bench-parallel, whose run
# log and application log go to SCRATCH/logs. Needs about 2 x 8 x DATA_MIB MiB in SCRATCH
# (default /var/tmp/tarvolin-parallel-bench), which keeps the VMs for the next run: remove
# it, or choose another SCRATCH, when changing the sizes. Run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOLIN_BENCH_BUILD_DIR:-$root/build/bench-parallel}
scratch=${SCRATCH:-/var/tmp/tarvolin-parallel-bench}
runs=${RUNS:-3}
disk_mib=${DISK_MIB:-2048}
data_mib=${DATA_MIB:-512}
ks=(1 2 4 8)
prefix=tarvolin-bench-par
# shellcheck source=lib.sh
source "$root/bench/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "parallel_bench.sh: run as root" >&2
  exit 1
fi

echo "Building tarvolin-v2v (Release, no sanitizers) in $build"
# shellcheck source=../tests/support/vms/vmx.sh
source "$root/tests/support/vms/vmx.sh"
# shellcheck source=../scripts/build-release.sh
source "$root/scripts/build-release.sh"
tool=$(build_release "$root" "$build" \
  -DTARVOLIN_RUN_LOG_DIR="$scratch/logs/v2v" -DTARVOLIN_APP_LOG_DIR="$scratch/logs")

# shellcheck source=../scripts/libvirt-host.sh
source "$root/scripts/libvirt-host.sh"
out=$scratch/out
logs=$scratch/batch
cleanup_batch() {
  local name
  for name in $(virsh list --all --name | grep "^$prefix-" || true); do
    libvirt_undefine "$name" 2>/dev/null || true
  done
  rm -f "$out"/*.qcow2
}
cleanup() {
  cleanup_batch
  # virt-install defines a dir pool for the scratch output folder.
  libvirt_remove_pools_of "$out"
  libvirt_down
}
trap cleanup EXIT
libvirt_up
mkdir -p "$out" "$logs"

# make_vm DIR NAME MAC DATA_MIB: a VM folder with one monolithicSparse VMDK.
make_vm() {
  local dir=$1 name=$2 mac=$3 data=$4
  mkdir -p "$dir"
  if [ ! -s "$dir/$name.vmdk" ]; then
    truncate -s "${disk_mib}M" "$dir/disk.raw"
    head -c "${data}M" /dev/urandom |
      dd of="$dir/disk.raw" bs=4M seek=16 conv=notrunc status=none iflag=fullblock
    qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse "$dir/disk.raw" "$dir/$name.vmdk"
    rm -f "$dir/disk.raw"
  fi
  write_vmx "$dir/$name.vmx" "$name" "$name.vmdk" "$mac" 2 2048
}

echo "Making 8 VMs with ${data_mib} MiB of random data each, and 8 with 1 MiB"
for i in 1 2 3 4 5 6 7 8; do
  make_vm "$scratch/vm$i" "$prefix-$i" "00:50:56:3b:bf:0$i" "$data_mib"
  make_vm "$scratch/tiny$i" "$prefix-tiny-$i" "00:50:56:3b:bf:1$i" 1
done
cleanup_batch

# batch_tool KIND K: K migrations at once (KIND vm or tiny); prints the wall seconds.
batch_tool() {
  local kind=$1 k=$2 i t0 pids=() failed=0
  sync
  t0=$(now)
  for i in $(seq 1 "$k"); do
    "$tool" -p "$scratch/$kind$i" -o "$out" -y -v >"$logs/$kind-$k-$i.out" 2>"$logs/$kind-$k-$i.err" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { failed=1; cat "$logs/$kind-$k-$((i + 1)).err" >&2; }
  done
  calc "$(now) - $t0"
  cleanup_batch
  return "$failed"
}
# batch_qemu KIND K: K bare conversions of the same disks at once; prints the wall seconds.
batch_qemu() {
  local kind=$1 k=$2 i t0 pids=()
  sync
  t0=$(now)
  for i in $(seq 1 "$k"); do
    local name=$prefix-$i
    [ "$kind" = tiny ] && name=$prefix-tiny-$i
    qemu-img convert -p -f vmdk -O qcow2 "$scratch/$kind$i/$name.vmdk" "$out/plain-$i.qcow2" >/dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  calc "$(now) - $t0"
  rm -f "$out"/plain-*.qcow2
}
# The lock of the last tool batch of KIND at K, in ms: "wait_sum wait_max held_sum".
lock_times() {
  cat "$logs/$1-$2-"*.err | awk '
    /Host lock taken after/ { w = $(NF - 1); s += w; if (w > m) m = w }
    /Host lock released after/ { h += $(NF - 1) }
    END { printf "%d %d %d\n", s, m, h }'
}

echo "Warming the page cache"
batch_qemu vm 8 >/dev/null
batch_qemu tiny 8 >/dev/null

declare -A result
for k in "${ks[@]}"; do
  for kind in vm tiny; do
    tools=() bares=() sums=() maxes=() helds=()
    for r in $(seq 1 "$runs"); do
      # Which side goes first alternates, so that neither always follows the other.
      if [ $((r % 2)) -eq 1 ]; then
        b=$(batch_qemu "$kind" "$k")
        t=$(batch_tool "$kind" "$k")
      else
        t=$(batch_tool "$kind" "$k")
        b=$(batch_qemu "$kind" "$k")
      fi
      read -r s m h < <(lock_times "$kind" "$k")
      tools+=("$t") bares+=("$b") sums+=("$s") maxes+=("$m") helds+=("$h")
      printf 'K=%d %-4s run %d: bare %6.2f s  tool %6.2f s  lock wait sum %5d ms, max %5d ms, held sum %5d ms\n' \
        "$k" "$kind" "$r" "$b" "$t" "$s" "$m" "$h"
    done
    result[$kind-$k-tool]=$(median "${tools[@]}")
    result[$kind-$k-bare]=$(median "${bares[@]}")
    result[$kind-$k-wsum]=$(median "${sums[@]}")
    result[$kind-$k-wmax]=$(median "${maxes[@]}")
    result[$kind-$k-held]=$(median "${helds[@]}")
  done
done

echo
printf 'disks: %d MiB virtual, %d MiB random data each; medians of %d batches\n' "$disk_mib" "$data_mib" "$runs"
printf '%3s %8s %8s %7s %8s %7s %22s %14s\n' K "bare s" "tool s" raw "fixed s" net \
  "lock wait sum/max ms" "lock held ms"
for k in "${ks[@]}"; do
  bare=${result[vm-$k-bare]} tool_s=${result[vm-$k-tool]}
  fixed=$(calc "${result[tiny-$k-tool]} - ${result[tiny-$k-bare]}")
  printf '%3d %8.2f %8.2f %7.3f %8.2f %7.3f %14s / %-5s %8s (%s)\n' "$k" "$bare" "$tool_s" \
    "$(calc "$tool_s / $bare")" "$fixed" "$(calc "($tool_s - $fixed) / $bare")" \
    "${result[vm-$k-wsum]}" "${result[vm-$k-wmax]}" "${result[vm-$k-held]}" "${result[tiny-$k-held]}"
done
echo "raw = tool/bare; fixed = tool minus bare on 1 MiB disks at the same K; net = (tool - fixed)/bare"
echo "(target net <= 1.05). lock wait: sum over the batch's runs / largest single wait;"
echo "lock held: sum over the batch's runs (in brackets: the same on 1 MiB disks)"
