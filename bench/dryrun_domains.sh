#!/bin/bash
# Cost of the MAC collision check: times a dry run of a 2-NIC VM against the
# real libvirt with 0, 50 and 200 extra throwaway domains defined.
#
#   bench/dryrun_domains.sh [path/to/tarvolin-v2v] [runs per point]
#
# Needs root, a running libvirtd and its 'default' network. Every domain it
# defines is named tarvolin-bench-N and undefined again on exit.
set -euo pipefail

TOOL=${1:-build/src/tarvolin-v2v}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
# shellcheck source=../tests/support/vms/vmx.sh
source "$root/tests/support/vms/vmx.sh"
RUNS=${2:-5}
COUNTS=(0 50 200)
MAX=200

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
[ -x "$TOOL" ] || { echo "no tool at $TOOL (build it first)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tarvolin-bench-XXXXXX)
DEFINED=0

cleanup() {
  local i
  for ((i = 0; i < DEFINED; i++)); do
    virsh undefine "tarvolin-bench-$i" >/dev/null 2>&1 || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

for ((i = 0; i < MAX; i++)); do
  if virsh dominfo "tarvolin-bench-$i" >/dev/null 2>&1; then
    echo "tarvolin-bench-$i already exists; remove the leftovers first" >&2
    exit 1
  fi
done

# The source VM: two NICs with MACs no defined domain uses, one disk descriptor.
VM=tarvolin-bench-src-$$
SRC=$WORK/$VM
mkdir -p "$SRC" "$WORK/out"
write_vmx "$SRC/$VM.vmx" "$VM" disk0.vmdk "00:50:56:3f:$(printf '%02x' $((RANDOM % 256))):01" 2 2048 \
  "$(vmx_nic 1 "00:50:56:3f:$(printf '%02x' $((RANDOM % 256))):02")"
printf '# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n' >"$SRC/disk0.vmdk"

define_up_to() {
  local want=$1 xml
  while ((DEFINED < want)); do
    xml=$WORK/dom.xml
    cat >"$xml" <<EOF
<domain type='qemu'>
  <name>tarvolin-bench-$DEFINED</name>
  <memory unit='MiB'>64</memory>
  <os><type arch='x86_64'>hvm</type></os>
  <devices>
    <interface type='network'>
      <source network='default'/>
      <mac address='52:54:00:7b:$(printf '%02x:%02x' $((DEFINED / 256)) $((DEFINED % 256)))'/>
    </interface>
  </devices>
</domain>
EOF
    virsh define "$xml" >/dev/null
    DEFINED=$((DEFINED + 1))
  done
}

# Median wall time of $RUNS dry runs, in milliseconds.
time_dry_run() {
  local times=() r start end code
  for ((r = 0; r < RUNS; r++)); do
    start=$(date +%s%N)
    code=0
    "$TOOL" -p "$SRC" -o "$WORK/out" -d >/dev/null 2>&1 || code=$?
    end=$(date +%s%N)
    if [ "$code" -ne 0 ]; then
      echo "dry run failed with exit code $code:" >&2
      "$TOOL" -p "$SRC" -o "$WORK/out" -d >&2 || true
      exit 1
    fi
    times+=($(((end - start) / 1000000)))
  done
  median "${times[@]}"
}

echo "tool: $TOOL, $RUNS dry runs per point, 2 source NICs"
printf '%-10s %-14s %-12s\n' "extra" "domains seen" "median ms"
declare -A MS
for n in "${COUNTS[@]}"; do
  define_up_to "$n"
  seen=$(virsh list --all --name | grep -c . || true)
  MS[$n]=$(time_dry_run)
  printf '%-10s %-14s %-12s\n' "$n" "$seen" "${MS[$n]}"
done

per_domain=$(awk -v a="${MS[0]}" -v b="${MS[200]}" 'BEGIN { printf "%.1f", (b - a) / 200 }')
per_dump=$(awk -v a="${MS[0]}" -v b="${MS[200]}" 'BEGIN { printf "%.1f", (b - a) / 400 }')
echo "cost per defined domain: ${per_domain} ms per dry run (${per_dump} ms per 'virsh dumpxml', 2 per domain)"
