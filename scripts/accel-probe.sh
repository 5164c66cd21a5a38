# shellcheck shell=bash
# Sourced: decides whether guests here can use KVM, for the tests, the demo and the
# benchmarks (the tool itself never changes its environment).
#   accel_choose   sets TARVOLIN_ACCEL to kvm or tcg, and with tcg exports
#                  LIBGUESTFS_BACKEND_SETTINGS=force_tcg; prints the choice and why
#
# /dev/kvm can exist and still be unable to run an ordinary guest kernel (a nested
# hypervisor that runs only its own kernels): the libguestfs appliance and every kvm
# domain then spin at 100 % CPU forever. So the probe boots the host's kernel under
# KVM, with no root file system, and waits a bounded time for its panic at the end of
# boot: a working KVM gets there in a second or two.

_accel_probe_secs=${TARVOLIN_ACCEL_PROBE_SECS:-30}
# shellcheck source=host-kernel.sh
source "$(dirname "${BASH_SOURCE[0]}")/host-kernel.sh"

# Boots KERNEL under KVM; true when it reached the end of its boot in time.
_accel_kvm_boots() {
  local kernel=$1 log rc=0 panicked=1
  log=$(mktemp)
  timeout -k 5 "$_accel_probe_secs" qemu-system-x86_64 -accel kvm -m 256 -smp 1 \
    -kernel "$kernel" -append "console=ttyS0 panic=-1" \
    -display none -monitor none -serial "file:$log" -no-reboot -nodefaults </dev/null \
    >/dev/null 2>&1 || rc=$?
  grep -q "Kernel panic" "$log" || panicked=0
  rm -f "$log"
  [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] && [ "$panicked" -eq 1 ]
}

accel_choose() {
  if [ -n "${LIBGUESTFS_BACKEND_SETTINGS:-}" ]; then
    case ",$LIBGUESTFS_BACKEND_SETTINGS," in
      *,force_tcg,*) TARVOLIN_ACCEL=tcg ;;
      *) TARVOLIN_ACCEL=kvm ;;
    esac
    echo "accel: $TARVOLIN_ACCEL (LIBGUESTFS_BACKEND_SETTINGS=$LIBGUESTFS_BACKEND_SETTINGS was given)"
    export TARVOLIN_ACCEL
    return 0
  fi

  local reason kernel start
  kernel=$(newest_kernel || true)
  if [ ! -c /dev/kvm ]; then
    TARVOLIN_ACCEL=tcg reason="there is no /dev/kvm"
  elif ! command -v qemu-system-x86_64 >/dev/null; then
    TARVOLIN_ACCEL=tcg reason="qemu-system-x86_64 is missing, so KVM cannot be probed"
  elif [ -z "$kernel" ]; then
    TARVOLIN_ACCEL=tcg reason="no kernel in /boot to probe KVM with"
  else
    start=$(date +%s.%N)
    if _accel_kvm_boots "$kernel"; then
      TARVOLIN_ACCEL=kvm
      reason=$(awk -v s="$start" -v e="$(date +%s.%N)" \
        'BEGIN { printf "a guest kernel booted under KVM in %.1f s", e - s }')
    else
      TARVOLIN_ACCEL=tcg
      reason="/dev/kvm exists, but a guest kernel did not boot under KVM within ${_accel_probe_secs} s"
      # grep without -q reads to the end, so that dmesg gets no SIGPIPE under pipefail
      if dmesg 2>/dev/null | grep "kvm-pvm" >/dev/null; then
        reason="$reason (dmesg shows kvm-pvm: a nested hypervisor)"
      fi
    fi
  fi
  export TARVOLIN_ACCEL
  if [ "$TARVOLIN_ACCEL" = tcg ]; then
    export LIBGUESTFS_BACKEND_SETTINGS=force_tcg
    echo "accel: tcg, exporting LIBGUESTFS_BACKEND_SETTINGS=force_tcg: $reason"
  else
    echo "accel: kvm: $reason"
  fi
}
