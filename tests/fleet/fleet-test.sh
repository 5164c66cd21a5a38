#!/usr/bin/env bash
# Runs the fleet playbook (the tarvolin.v2v collection, built and installed with
# ansible-galaxy into a scratch folder) over SSH against four KVM hosts built on this
# machine, loses one of them in the middle, and checks what each host holds and what the
# controller reports.
#
#   fleet-test.sh [TOOL [APP_LOG_DIR]]
#
# TOOL         the tarvolin-v2v binary the hosts run (default: build/test/src/tarvolin-v2v;
#              /usr/sbin/tarvolin-v2v for the installed package)
# APP_LOG_DIR  the application-log directory TOOL was built with (default:
#              build/test/test-logs); each host mounts a folder of its own over it
#
# The checkout, TOOL's folder and APP_LOG_DIR may lie anywhere, in the hosts' private
# folders too (a checkout under /root or /tmp) and in paths with spaces: each host keeps
# the checkout and TOOL's folder as this machine sees them.
#
# The hosts (fleet-hosts.sh, fleet-host.sh) have their own network, mount, PID, UTS and IPC
# namespaces, private /run, /etc/libvirt, /var/lib/libvirt, /var/cache/libvirt, /var/log,
# /root, /tmp and /etc/hosts, their own virtlogd, libvirtd and sshd, and sit on a bridge of
# this test (10.213.77.0/24, used nowhere else) with the controller. /usr is shared, so all
# run the same tool. Three BIOS VMs per host, tiny disks; c1 is blocked by its dry run.
#
# 1. The play over all four. The test holds h4's host lock, so h4's first two migrations
#    wait to define their domains; then h4 loses its link (inside its namespaces), b4 is
#    ended with SIGTERM (it rolls back) and the lock is let go (a4 is defined while h4 is
#    cut off). The other hosts finish; the summary lists h4's VMs as unreachable; the play
#    fails for h4 alone.
# 2. The link comes back, the play runs again: a4 is already migrated, b4 and c4 are
#    migrated now, everything else is already migrated or still blocked.
# 3. The play over the finished fleet (c1 left out): every row already_migrated, changed=0
#    for every host.
# After each, virsh over SSH: each host holds its own domains and images once, and no
# other pool; the JSON summary matches every report and its host's application-log record.
# Every wait is bounded; the EXIT trap removes everything and fails on any namespace, link
# or mount left behind. Skipped (exit 0, saying why) only where the namespaces cannot be
# made. About 100 s on the 15-core development machine (shared); TARVOLIN_FLEET_SCALE=1
# adds timed plays over fresh VMs (fleet-scale.sh), about 4 minutes more.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/vms/test-vms.sh
source "$root/tests/support/vms/test-vms.sh"
# shellcheck source=../playbook/playbook-checks.sh
source "$root/tests/playbook/playbook-checks.sh"
tool=$(realpath "${1:-$root/build/test/src/tarvolin-v2v}")
app_log_dir=$(realpath -m "${2:-$root/build/test/test-logs}")

[ "$(id -u)" -eq 0 ] || { echo "fleet-test.sh: run as root" >&2; exit 1; }
[ -x "$tool" ] || { echo "fleet-test.sh: no tool at $tool" >&2; exit 1; }
for program in ansible-playbook ansible-galaxy ip unshare sshd ssh ssh-keygen; do
  command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
    { echo "fleet-test.sh: $program is missing" >&2; exit 1; }
done

t=tvf$$  # names of the namespaces and links: at most 15 bytes with a suffix
work=$(mktemp -d "/var/tmp/tarvolin-test-fleet-$$-XXXXXX")
net=10.213.77
# Each host mounts a private folder over the tool's log folder; it sees the checkout (its
# init and libvirt-host.sh are there) and the tool as this machine does.
tool_logs=$app_log_dir
records_in=fs/tool-logs
keep=("$(realpath "$root")" "$(dirname "$tool")")
mkdir -p "$app_log_dir"
# shellcheck source=fleet-hosts.sh
source "$root/tests/fleet/fleet-hosts.sh"
fleet_probe

lock_holder=
teardown() {
  local rc=$?
  if [ -n "$lock_holder" ]; then kill "$lock_holder" 2>/dev/null || true; fi
  fleet_teardown || rc=1
  rm -rf "$work"
  exit "$rc"
}
trap teardown EXIT

hosts=(h1 h2 h3 h4)
started=$SECONDS
fleet_up "${hosts[@]}"
echo "fleet-test.sh: ${#hosts[@]} hosts up after $((SECONDS - started)) s"

# The VMs: name, host, kind.
tag=tarvolin-test-fleet-$$
mac_base=$(printf '00:50:56:%02x:%02x' $((RANDOM % 64)) $((RANDOM % 256)))
vms=(
  "a1 h1 plain" "b1 h1 plain" "c1 h1 delta"
  "a2 h2 plain" "b2 h2 plain" "c2 h2 plain"
  "a3 h3 plain" "b3 h3 plain" "c3 h3 plain"
  "a4 h4 plain" "b4 h4 plain" "c4 h4 plain"
)
i=0
for entry in "${vms[@]}"; do
  read -r vm h kind <<<"$entry"
  i=$((i + 1))
  make_test_vm "$work/$h/vms/$vm" "$tag-$vm" "$mac_base:$(printf %02x "$i")" "$kind"
done

# write_inventory FILE VM...: an inventory of the four hosts with these VMs.
write_inventory() {
  local file=$1 h vm list
  shift
  cat >"$file" <<EOF
kvm_hosts:
  vars:
    ansible_user: root
    ansible_python_interpreter: /usr/bin/python3
    ansible_ssh_private_key_file: $work/id
    ansible_ssh_common_args: >-
      -F /dev/null -o IdentitiesOnly=yes -o UserKnownHostsFile=$work/known_hosts
      -o StrictHostKeyChecking=yes -o ControlMaster=no -o ControlPersist=no
      -o ServerAliveInterval=2 -o ServerAliveCountMax=3
    tarvolin_v2v: $tool
    tarvolin_options: [--no-guest-check]
    tarvolin_concurrency: 2
    tarvolin_timeout: 120
    tarvolin_kill_after: 20
    tarvolin_dry_run_timeout: 60
    tarvolin_poll: 1
    tarvolin_report: $work/summary.json
  hosts:
EOF
  for h in "${hosts[@]}"; do
    list=
    for vm in "$@"; do
      [ "${vm: -1}" = "${h#h}" ] && list+="$work/$h/vms/$vm, "
    done
    printf '    %s:\n      ansible_host: %s\n      tarvolin_vms: [%s]\n' \
      "$h" "${fleet_address[$h]}" "${list%, }" >>"$file"
  done
}
all_vms=()
for entry in "${vms[@]}"; do all_vms+=("${entry%% *}"); done
write_inventory "$work/inventory.yml" "${all_vms[@]}"

install_collection "$work/collection"
export ANSIBLE_NOCOLOR=1 ANSIBLE_TIMEOUT=5
export ANSIBLE_LOCAL_TEMP=$work/ansible-local ANSIBLE_SSH_CONTROL_PATH_DIR=$work/ansible-cp
export ANSIBLE_SSH_ARGS="-o ControlMaster=no -o ControlPersist=no"
play() {  # play LOG INVENTORY [ARGS...]: runs the playbook (at most 300 s), prints its exit status
  local log=$1 inventory=$2 rc=0 from=$SECONDS
  shift 2
  timeout -k 10 300 ansible-playbook -i "$inventory" tarvolin.v2v.migrate "$@" >"$log" 2>&1 || rc=$?
  echo "play $(basename "$log"): exit $rc after $((SECONDS - from)) s" >&2
  echo "$rc"
}
# shellcheck source=fleet-checks.sh
source "$root/tests/fleet/fleet-checks.sh"

# 1. The play that loses h4. The test holds h4's host lock until h4 is cut off.
lock=$work/h4/fs/run/tarvolin-v2v.lock
(
  exec 9>"$lock"
  flock 9
  : >"$work/lock-held"
  for _ in $(seq 1 1200); do
    [ -e "$work/lock-release" ] && exit 0
    sleep 0.1
  done
) &
lock_holder=$!
wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...: until the command succeeds
  local limit=$1 what=$2 until=$((SECONDS + $1))
  shift 2
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || { echo "fleet-test.sh: gave up after $limit s waiting: $what" >&2; return 1; }
    sleep 0.2
  done
}
wait_for 10 "the lock of h4" test -e "$work/lock-held"
play_started=$SECONDS
play "$work/play1.log" "$work/inventory.yml" >"$work/play1.rc" &
play_pid=$!

# tool_pid VM: the pid of the migration (-y) of VM, if it runs.
tool_pid() {
  local p cmd
  for p in /proc/[0-9]*; do
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    if [[ $cmd == "$tool -y -p $work/h4/vms/$1 "* ]]; then echo "${p#/proc/}"; return 0; fi
  done
  return 1
}
at_lock() {  # at_lock VM: the migration waits for the host lock
  local pid
  pid=$(tool_pid "$1") || return 1
  [[ "$(ls -l "/proc/$pid/fd" 2>/dev/null)" == *"-> /run/tarvolin-v2v.lock"* ]]
}
gone() { ! tool_pid "$1" >/dev/null; }
both_at_lock() { at_lock a4 && at_lock b4; }
cut=0
if wait_for 150 "a4 and b4 at h4's host lock" both_at_lock; then
  b4_pid=$(tool_pid b4)
  fleet_link h4 down
  cut=1
  echo "fleet-test.sh: h4 lost its link $((SECONDS - play_started)) s into the play"
  kill -TERM "$b4_pid"
  wait_for 60 "b4 to end" gone b4 || true
fi
: >"$work/lock-release"
wait "$lock_holder" || true
lock_holder=
wait_for 60 "a4 to end" gone a4 || true
wait "$play_pid" || true
rc=$(cat "$work/play1.rc")
sed 's/^/  | /' "$work/play1.log"
check "h4 was cut off while a4 and b4 were migrating" test "$cut" = 1
check "the play fails for the unreachable host (exit $rc)" test "$rc" -eq 4
recap_is h4 "unreachable=1 failed=0" "$work/play1.log"
for h in h1 h2 h3; do recap_is "$h" "unreachable=0 failed=0" "$work/play1.log"; done
check "the summary counts what happened" grep -q \
  'Summary: 8 migrated, 0 already migrated, 1 blocked by their dry run, 3 unreachable, 0 failed' "$work/play1.log"
for vm in a4 b4 c4; do
  summary_line "$work/play1.log" "$vm" h4 unreachable - -
  check "$vm's row names the host it was lost with" \
    grep -Fq "$tag-$vm on h4: no result from h4: the host dropped out of the play" "$work/play1.log"
done
for vm in a1 b1 a2 b2 c2 a3 b3 c3; do summary_line "$work/play1.log" "$vm" "h${vm: -1}" success 0 -; done
summary_line "$work/play1.log" c1 h1 blocked 1 dry_run
fleet_link h4 up
wait_for 30 "SSH to h4 again" on h4 true
# What the cut-off run left on h4: a4 defined with its image, b4 rolled back, c4 not begun.
host_holds h4 "a4" "after the cut"
for h in h1 h2 h3; do host_holds "$h" "a${h#h} b${h#h}$([ "$h" = h1 ] || echo " c${h#h}")" "after play 1"; done

# 2. The re-run with h4 back: it does only what is left.
rc=$(play "$work/play2.log" "$work/inventory.yml")
sed 's/^/  | /' "$work/play2.log"
check "the re-run passes (exit $rc)" test "$rc" -eq 0
check "the re-run's summary counts what happened" grep -q \
  'Summary: 2 migrated, 9 already migrated, 1 blocked by their dry run, 0 unreachable, 0 failed' "$work/play2.log"
summary_line "$work/play2.log" a4 h4 already_migrated 0 -
summary_line "$work/play2.log" b4 h4 success 0 -
summary_line "$work/play2.log" c4 h4 success 0 -
recap_is h4 "changed=1 unreachable=0 failed=0" "$work/play2.log"
for h in h1 h2 h3; do recap_is "$h" "changed=0 unreachable=0 failed=0" "$work/play2.log"; done
for h in "${hosts[@]}"; do
  host_holds "$h" "a${h#h} b${h#h}$([ "$h" = h1 ] || echo " c${h#h}")" "after the re-run"
done
summary_matches "$work/play2.log" "a4=already_migrated b4=success c4=success c1=blocked"

# 3. The finished fleet once more: nothing left to do.
finished=()
for vm in "${all_vms[@]}"; do [ "$vm" = c1 ] || finished+=("$vm"); done
write_inventory "$work/finished.yml" "${finished[@]}"
rc=$(play "$work/play3.log" "$work/finished.yml")
sed 's/^/  | /' "$work/play3.log"
check "the play over the finished fleet passes (exit $rc)" test "$rc" -eq 0
check "every row is already_migrated" grep -q \
  'Summary: 0 migrated, 11 already migrated, 0 blocked by their dry run, 0 unreachable, 0 failed' "$work/play3.log"
for h in "${hosts[@]}"; do recap_is "$h" "changed=0 unreachable=0 failed=0" "$work/play3.log"; done
summary_matches "$work/play3.log" ""
check "the real host holds none of the fleet's domains" \
  test -z "$(virsh list --all --name | grep "^$tag-" || true)"

if [ "${TARVOLIN_FLEET_SCALE:-0}" = 1 ]; then
  # shellcheck source=fleet-scale.sh
  source "$root/tests/fleet/fleet-scale.sh"
fi
echo "fleet-test.sh: ${#hosts[@]} hosts, ${#vms[@]} VMs, 3 plays; the whole test $((SECONDS - started)) s so far"
checks_done fleet-test.sh
