#!/bin/bash
# Wall time of one 4 GiB VMDK (2 GiB of random data) converted through the
# converter adapter against qemu-img run directly; alternating, median of 5.
# Usage: bench/converter_bench.sh [build-dir]   (default: build-bench, Release)
# SCRATCH_BASE (default /var/tmp) holds the ~6 GiB of scratch files.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src_dir/build-bench}
runs=5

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

now_ns() { date +%s%N; }
# Prints the wall time of "$@" in milliseconds; the output file is removed and
# dirty pages flushed beforehand so that no run pays for the previous one.
timed() {
  rm -f "$out"
  sync
  local start end
  start=$(now_ns)
  "$@" >/dev/null 2>&1
  end=$(now_ns)
  echo $(((end - start) / 1000000))
}
adapter() { "$driver" "$vmdk" "$out"; }
direct() { qemu-img convert -p -f vmdk -O qcow2 "$vmdk" "$out"; }

timed adapter >/dev/null  # warm the page cache
timed direct >/dev/null
adapter_ms=()
direct_ms=()
# Odd rounds start with qemu-img, even ones with the adapter, so that neither
# always follows the other; an odd count makes the adapter's image the last one.
for i in $(seq 1 $runs); do
  if ((i % 2)); then
    direct_ms+=("$(timed direct)")
    adapter_ms+=("$(timed adapter)")
  else
    adapter_ms+=("$(timed adapter)")
    direct_ms+=("$(timed direct)")
  fi
  echo "run $i: adapter ${adapter_ms[-1]} ms, qemu-img ${direct_ms[-1]} ms" >&2
done
# The last image came from the adapter: it must hold the source's data.
qemu-img compare -q -f vmdk -F qcow2 "$vmdk" "$out"

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
a=$(median "${adapter_ms[@]}")
d=$(median "${direct_ms[@]}")
echo "median adapter ${a} ms, qemu-img ${d} ms, ratio $(awk -v a="$a" -v d="$d" 'BEGIN { printf "%.3f", a / d }') (target <= 1.02)"
