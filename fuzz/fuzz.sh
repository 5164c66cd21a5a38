#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given number of seconds.
#   fuzz.sh SECONDS [TARGET...]     TARGET: vmx vmdk_parent qemu_progress bootfix_parse nic_config guest_files initramfs registry
#                                           ovf ova manifest
# The targets run in parallel, each on a scratch copy of its seed corpus (the
# committed corpus never grows). Fails if any target finds a crash, a leak, a
# time-out or an out-of-memory input; the reproducer is kept under the run folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOLIN_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${1:?usage: fuzz.sh SECONDS [TARGET...]}
shift
jobs=$(nproc)

# Longest input per target: a VMX of a few hundred lines; past the 64 KiB the
# parent check reads, so that the cut-off is exercised; qemu-img output spans
# several runner chunks; an OVF descriptor of a few dozen Items; an OVA's headers with pax
# and long-name records and small members.
declare -A max_len=([vmx]=16384 [vmdk_parent]=70000 [qemu_progress]=12288 [bootfix_parse]=8192 [nic_config]=8192 [guest_files]=8192 [initramfs]=65536 [registry]=65536 [ovf]=32768 [ova]=32768 [manifest]=8192)

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ not found" >&2; exit 1; }
CXX=clang++ cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVOLIN_BUILD_FUZZERS=ON -DTARVOLIN_BUILD_TESTS=OFF -DTARVOLIN_WERROR=ON >/dev/null

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(vmx vmdk_parent qemu_progress bootfix_parse nic_config guest_files initramfs registry ovf ova manifest)
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

runs="$build/run"
rm -rf "$runs"
mkdir -p "$runs"
pids=()
for t in "${targets[@]}"; do
  dir="$runs/$t"
  mkdir -p "$dir/corpus" "$dir/tmp"
  cp "$root/fuzz/corpus/$t/"* "$dir/corpus/"
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  (
    cd "$dir"
    export TMPDIR="$dir/tmp" TIMEFORMAT="%U %S"
    # bash's time: user and system seconds of the fuzzer, on the last line of cpu.txt.
    { time "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" \
        "${dict[@]}" "$dir/corpus" </dev/null >"$dir/fuzz.log" 2>&1; } 2>"$dir/cpu.txt"
  ) &
  pids+=($!)
done

failed=0
total_cpu=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  dir="$runs/$t"
  if wait "${pids[$i]}"; then
    status=ok
  else
    status=FAILED
    failed=1
  fi
  cpu=$(tail -n 1 "$dir/cpu.txt" | awk '{ printf "%.1f", $1 + $2 }')
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { printf "%.1f", a + b }')
  runs_done=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | awk '{ print $2 }' || true)
  echo "fuzz_$t: $status, ${runs_done:-?} inputs, ${cpu}s CPU, corpus $(find "$dir/corpus" -mindepth 1 -maxdepth 1 | wc -l) files"
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|invariant violated|SUMMARY|Test unit written' "$dir/fuzz.log" | head -n 20 >&2 || true
    echo "fuzz_$t: full log in $dir/fuzz.log" >&2
  fi
done
echo "fuzz: ${total_cpu}s CPU in total"
exit "$failed"
