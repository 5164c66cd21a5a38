#!/usr/bin/env bash
# Benchmark (not a test): a real migration by tarvolin-v2v (-y, -o to a scratch folder) of a
# bootable VM (tests/support/vms/make-bootable-vm.sh) with one 4 GiB monolithicSparse VMDK holding
# 2 GiB of random data, against a bare
#   qemu-img convert -p -f vmdk -O qcow2
# of the same file. Runs alternate, RUNS of each (default 5); the medians and their ratio
# are reported (with how much of the difference steps 1-2 take), and the tool's peak
# resident memory:
#   - tool VmHWM: the kernel's high-water mark of the tarvolin-v2v process itself, read
#     from /proc/PID/status every 20 ms until it exits, in one extra run;
#   - /usr/bin/time -v: "Maximum resident set size" of the same run, which the kernel
#     takes over the whole process tree (qemu-img, virt-install, virsh included).
# Release build without sanitizers, in build/bench. Needs about 10 GiB in SCRATCH
# (default /var/tmp/tarvolin-bench). Run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOLIN_BENCH_BUILD_DIR:-$root/build/bench}
scratch=${SCRATCH:-/var/tmp/tarvolin-bench}
runs=${RUNS:-5}
name=tarvolin-bench-web01
mac=00:50:56:3b:be:01
# shellcheck source=lib.sh
source "$root/bench/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "migrate_bench.sh: run as root" >&2
  exit 1
fi
[ -x /usr/bin/time ] || { echo "migrate_bench.sh: /usr/bin/time missing (package 'time')" >&2; exit 1; }

echo "Building tarvolin-v2v (Release, no sanitizers) in $build"
# shellcheck source=../scripts/build-release.sh
source "$root/scripts/build-release.sh"
tool=$(build_release "$root" "$build")

# shellcheck source=../scripts/libvirt-host.sh
source "$root/scripts/libvirt-host.sh"
src=$scratch/$name
out=$scratch/out
cleanup_run() {
  libvirt_undefine "$name" 2>/dev/null || true
  libvirt_undefine "$name-efi" 2>/dev/null || true
  libvirt_undefine "$name-win10" 2>/dev/null || true
  libvirt_undefine "$name-xp" 2>/dev/null || true
  rm -f "$out"/*.qcow2
}
cleanup() {
  cleanup_run
  # virt-install defines a dir pool for the scratch output folder.
  libvirt_remove_pools_of "$out"
  libvirt_down
}
trap cleanup EXIT
libvirt_up

mkdir -p "$out"
# The UEFI guest of the launch count below, small: only its guestfish runs are counted.
uefi_src=$scratch/$name-efi
uefi_name=$name-efi
# Made once per scratch folder (the stamp tells it from the data-only VM of older runs).
if [ ! -e "$scratch/source.bootable" ] || [ ! -s "$src/$name.vmx" ]; then
  echo "Making the source VM: a bootable guest on a 4 GiB VMDK, 2 GiB of random data in its root"
  rm -f "$scratch/source.bootable"
  TMPDIR=$scratch bash "$root/tests/support/vms/make-bootable-vm.sh" --cache "$scratch/guest-cache" \
    --mac "$mac" --cpus 2 --memory 2048 --data-mib 2048 --disk-mib 4096 "$src" "$name" >/dev/null
  touch "$scratch/source.bootable"
fi
cleanup_run

# A pause without forking: a read that times out on a pipe nobody writes to.
exec {pause_fd}<> <(:)
pause() { read -r -t "$1" -u "$pause_fd" _ || true; }

# Runs the tool under /usr/bin/time -v; prints "seconds tree_maxrss_kib".
run_tool() {
  local t0 t1
  sync  # the previous run's output is not written back during this one
  t0=$(now)
  /usr/bin/time -v -o "$scratch/time.txt" "$tool" -p "$src" -o "$out" -y >"$scratch/tool.log" 2>&1 ||
    { cat "$scratch/tool.log" >&2; return 1; }
  t1=$(now)
  echo "$(calc "$t1 - $t0") $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time.txt")"
}
# Runs the tool once more, reading its VmHWM every 20 ms until it exits; prints the
# highest value in KiB. Kept out of the timed runs, which it would slow down.
sample_tool() {
  local pid hwm=0 key value rest
  "$tool" -p "$src" -o "$out" -y >"$scratch/tool.log" 2>&1 &
  pid=$!
  while [ -r "/proc/$pid/status" ]; do
    value=
    while read -r key value rest; do
      [ "$key" = VmHWM: ] && break
      value=
    done <"/proc/$pid/status" 2>/dev/null || true
    [ -z "$value" ] && break  # gone, or a zombie without memory
    [ "$value" -gt "$hwm" ] && hwm=$value
    pause 0.02
  done
  wait "$pid" || { cat "$scratch/tool.log" >&2; return 1; }
  echo "$hwm"
}
run_qemu() {
  local t0 t1
  sync
  t0=$(now)
  qemu-img convert -p -f vmdk -O qcow2 "$src/$name.vmdk" "$out/plain.qcow2" >/dev/null
  t1=$(now)
  rm -f "$out/plain.qcow2"
  calc "$t1 - $t0"
}

echo "Warming the page cache"
run_qemu >/dev/null

tool_times=() qemu_times=() trees=() dry_times=()
for i in $(seq 1 "$runs"); do
  # Which side goes first alternates too, so that neither always follows the other.
  if [ $((i % 2)) -eq 1 ]; then
    q=$(run_qemu)
    read -r t m < <(run_tool)
  else
    read -r t m < <(run_tool)
    cleanup_run
    q=$(run_qemu)
  fi
  cleanup_run
  # Steps 1 and 2 alone: the checks a real run makes before qemu-img starts.
  t0=$(now)
  "$tool" -p "$src" -o "$out" -d >/dev/null 2>&1
  d=$(calc "$(now) - $t0")
  qemu_times+=("$q") tool_times+=("$t") trees+=("$m") dry_times+=("$d")
  printf 'run %d: qemu-img %.2f s   tarvolin-v2v %.2f s   tree max RSS %d KiB\n' "$i" "$q" "$t" "$m"
done

mq=$(median "${qemu_times[@]}")
mt=$(median "${tool_times[@]}")
echo
printf 'median qemu-img convert : %.2f s\n' "$mq"
printf 'median tarvolin-v2v     : %.2f s\n' "$mt"
printf 'ratio                   : %.3f (target <= 1.03)\n' "$(calc "$mt / $mq")"
printf 'difference              : %.2f s, of which steps 1-2 (dry run) %.2f s; the rest is\n' \
  "$(calc "$mt - $mq")" "$(median "${dry_times[@]}")"
printf '                          virt-install, virsh define and the summary\n'

# Where the time goes: one more run, untimed above, with a timing wrapper around each
# program the tool starts.
wrap=$scratch/wrap
mkdir -p "$wrap"
rm -f "$wrap/times"
for prog in virsh qemu-img virt-install; do
  real=$(command -v "$prog")
  # shellcheck disable=SC2016 # the wrapper's own expansions, run when it is called
  printf '#!/bin/bash\ns=$(date +%%s.%%N); "%s" "$@"; rc=$?\necho "%s $1 $s $(date +%%s.%%N)" >>"%s"\nexit $rc\n' \
    "$real" "$prog" "$wrap/times" >"$wrap/$prog"
  chmod +x "$wrap/$prog"
done
sync
t0=$(now)
PATH=$wrap:$PATH "$tool" -p "$src" -o "$out" -y >"$scratch/tool.log" 2>&1
t1=$(now)
cleanup_run
echo
echo "one run, program by program (seconds from the tool's start):"
awk -v t0="$t0" '{ printf "  %-13s %-12s at %6.2f  for %6.2f\n", $1, $2, $3 - t0, $4 - $3 }' "$wrap/times"
printf '  %-26s at %6.2f\n' "tool exit" "$(calc "$t1 - $t0")"
echo
hwm=$(sample_tool)
cleanup_run
printf 'tool peak RSS (VmHWM)   : %.1f MiB (one more run, sampled; target < 16 MiB)\n' "$(calc "$hwm / 1024")"
printf 'time -v max RSS (tree)  : %.1f MiB (largest process of the run)\n' "$(calc "$(max "${trees[@]}") / 1024")"

# The guest check: the time it adds (a dry run with it against one with --no-guest-check,
# which is the run as it was before the check), and the guestfish launches per real run
# (a launch is a guestfish started without --remote; the check's --remote calls go to the
# one it started) for this BIOS guest and a UEFI one, each also with --keep-nic-names.
if [ ! -s "$uefi_src/$uefi_name.vmx" ]; then
  TMPDIR=$scratch bash "$root/tests/support/vms/make-bootable-vm.sh" --cache "$scratch/guest-cache" \
    --firmware efi --mac 00:50:56:3b:be:02 "$uefi_src" "$uefi_name" >/dev/null
fi
real_fish=$(command -v guestfish)
# shellcheck disable=SC2016 # the wrapper's own expansions, run when it is called
printf '#!/bin/bash\n[ "${1#--remote}" = "$1" ] && echo launch >>"%s"\nexec "%s" "$@"\n' \
  "$wrap/launches" "$real_fish" >"$wrap/guestfish"
chmod +x "$wrap/guestfish"
launches() {  # SOURCE ARGS...: the launches of one real run
  local source=$1
  shift
  rm -f "$wrap/launches"
  PATH=$wrap:$PATH "$tool" -p "$source" -o "$out" -y "$@" >"$scratch/tool.log" 2>&1 ||
    { cat "$scratch/tool.log" >&2; return 1; }
  cleanup_run
  [ -e "$wrap/launches" ] && wc -l <"$wrap/launches" || echo 0
}
check_times=() nocheck_times=()
for i in $(seq 1 "$runs"); do
  t0=$(now)
  "$tool" -p "$src" -o "$out" -d >/dev/null 2>&1
  check_times+=("$(calc "$(now) - $t0")")
  t0=$(now)
  "$tool" -p "$src" -o "$out" -d --no-guest-check >/dev/null 2>&1
  nocheck_times+=("$(calc "$(now) - $t0")")
done
echo
printf 'guest check             : %.2f s added to a run (median dry run %.2f s, without the check %.2f s)\n' \
  "$(calc "$(median "${check_times[@]}") - $(median "${nocheck_times[@]}")")" \
  "$(median "${check_times[@]}")" "$(median "${nocheck_times[@]}")"
echo "guestfish launches per real run (before = --no-guest-check, after = with the check):"
for guest in bios efi; do
  source=$src
  [ "$guest" = efi ] && source=$uefi_src
  for extra in "" --keep-nic-names; do
    before=$(launches "$source" --no-guest-check $extra)
    after=$(launches "$source" $extra)
    printf '  %-4s %-17s before %d  after %d\n' "$guest" "${extra:-(plain)}" "$before" "$after"
  done
done
# Phony Windows guests (tests/support/vms/make-windows-vm.sh): Windows 10 on SATA, which needs
# nothing, and XP on IDE, whose CriticalDeviceDatabase --fix-guest completes. Their hives are
# written by the test build's make-hive; without it the rows are left out.
make_hive=${TARVOLIN_MAKE_HIVE:-$root/build/test/tests/e2e/make-hive}
if [ ! -x "$make_hive" ]; then
  echo "  windows: left out (no $make_hive: build the tests first, or set TARVOLIN_MAKE_HIVE)"
  exit 0
fi
windows=(bash "$root/tests/support/vms/make-windows-vm.sh" --cache "$scratch/windows-cache"
  --make-hive "$make_hive")
"${windows[@]}" --prepare
"${windows[@]}" --variant win10 --mac 00:50:56:3b:be:03 "$scratch/$name-win10" "$name-win10"
"${windows[@]}" --variant xp --mac 00:50:56:3b:be:04 "$scratch/$name-xp" "$name-xp"
before=$(launches "$scratch/$name-win10" --no-guest-check)
after=$(launches "$scratch/$name-win10")
printf '  %-5s %-16s before %d  after %d\n' win10 "(plain)" "$before" "$after"
before=$(launches "$scratch/$name-xp" --no-guest-check)
after=$(launches "$scratch/$name-xp" --fix-guest)
printf '  %-5s %-16s before %d  after %d\n' xp --fix-guest "$before" "$after"
