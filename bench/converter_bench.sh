#!/bin/bash
# Wall time of one 4 GiB VMDK (2 GiB of random data) converted through the
# converter adapter against qemu-img run directly; alternating, median of 5.
# Usage: bench/converter_bench.sh [build-dir]   (default: build-bench, Release)
# SCRATCH_BASE (default /var/tmp) holds the ~6 GiB of scratch files.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src_dir/build-bench}
runs=5
# shellcheck source=lib.sh
source "$src_dir/bench/lib.sh"

# The driver: through bench/CMakeLists.txt when it includes converter.cmake,
# else compiled directly against the library.
if grep -qs converter.cmake "$src_dir/bench/CMakeLists.txt"; then
  cmake -S "$src_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVOLIN_SANITIZE=OFF \
    -DTARVOLIN_BUILD_TESTS=OFF -DTARVOLIN_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target converter_bench -j8 >/dev/null
  driver=$(find "$build" -type f -name converter_bench -perm -u+x | head -n1)
else
  cmake -S "$src_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVOLIN_SANITIZE=OFF \
    -DTARVOLIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target tarvolin -j8 >/dev/null
  driver=$build/converter_bench
  "${CXX:-c++}" -std=c++17 -O2 -DNDEBUG -I"$src_dir/include" -I"$build/generated" \
    "$src_dir/bench/converter_bench.cpp" "$build/src/libtarvolin.a" -o "$driver"
fi

scratch=$(mktemp -d "${SCRATCH_BASE:-/var/tmp}/tarvolin-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
vmdk=$scratch/disk.vmdk
out=$scratch/out.qcow2

# 32 extents of 64 MiB random data, each followed by a 64 MiB hole.
echo "creating the source VMDK in $scratch ..." >&2
raw=$scratch/disk.raw
truncate -s 4G "$raw"
for i in $(seq 0 31); do
  dd if=/dev/urandom of="$raw" bs=64M count=1 seek=$((2 * i)) conv=notrunc status=none
done
qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$raw" "$vmdk"
rm -f "$raw"

# Prints "wall_ms cpu_ms" of "$@" (cpu: user + system of it and its children).
# The output file is removed and dirty pages flushed beforehand so that no run
# pays for the previous one.
timed() {
  rm -f "$out"
  sync
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$t"
}
adapter() { "$driver" "$vmdk" "$out"; }
direct() { qemu-img convert -p -f vmdk -O qcow2 "$vmdk" "$out"; }

timed adapter >/dev/null  # warm the page cache
timed direct >/dev/null
adapter_ms=() adapter_cpu=() direct_ms=() direct_cpu=()
run_adapter() { read -r w c < <(timed adapter); adapter_ms+=("$w"); adapter_cpu+=("$c"); }
run_direct() { read -r w c < <(timed direct); direct_ms+=("$w"); direct_cpu+=("$c"); }
# Odd rounds start with qemu-img, even ones with the adapter, so that neither
# always follows the other; an odd count makes the adapter's image the last one.
for i in $(seq 1 $runs); do
  if ((i % 2)); then
    run_direct
    run_adapter
  else
    run_adapter
    run_direct
  fi
  echo "run $i: adapter ${adapter_ms[-1]} ms (cpu ${adapter_cpu[-1]} ms)," \
    "qemu-img ${direct_ms[-1]} ms (cpu ${direct_cpu[-1]} ms)" >&2
done
# The last image came from the adapter: it must hold the source's data.
qemu-img compare -q -f vmdk -F qcow2 "$vmdk" "$out"

ratio() { printf '%.3f' "$(calc "$1 / $2")"; }
a=$(median "${adapter_ms[@]}")
d=$(median "${direct_ms[@]}")
ac=$(median "${adapter_cpu[@]}")
dc=$(median "${direct_cpu[@]}")
echo "median wall: adapter ${a} ms, qemu-img ${d} ms, ratio $(ratio "$a" "$d") (target <= 1.02)"
echo "median cpu:  adapter ${ac} ms, qemu-img ${dc} ms, ratio $(ratio "$ac" "$dc")"
