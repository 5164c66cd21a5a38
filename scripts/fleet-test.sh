#!/usr/bin/env bash
# Runs the fleet playbook of contrib/ansible over SSH against two KVM hosts built on this
# machine, and checks what each host holds afterwards and what the controller reports.
#
#   fleet-test.sh [TOOL [APP_LOG_DIR]]
#
# TOOL         the tarvolin-v2v binary the hosts run (default: build/test/src/tarvolin-v2v;
#              /usr/sbin/tarvolin-v2v for the installed package)
# APP_LOG_DIR  the application-log directory TOOL was built with (default:
#              build/test/test-logs); each host mounts a folder of its own over it
#
# Each host (fleet-host.sh) lives in its own network namespace and its own mount, PID, UTS
# and IPC namespaces, with private /run, /etc/libvirt, /var/lib/libvirt, /var/cache/libvirt,
# /var/log, /root, /tmp and /etc/hosts, its own virtlogd, libvirtd (default network on a
# subnet of its own, default pool) and sshd (key authentication only). The hosts sit on a
# bridge of this test (10.213.77.0/24, used nowhere else; the bridge has a fixed MAC) with
# the controller, which runs ansible-playbook with an inventory of the two. /usr is shared,
# so both run the same tool. The VMs are BIOS guests: on each host two that migrate; across
# the hosts one that its dry run blocks (h1), one that fails converting (h2) and one that
# hangs converting until the play's time limit ends it with SIGTERM (h1).
#
# Checked: with virsh over SSH, each host holds its own VMs and images and none of the
# other's, and the blocked, failed and timed-out VMs left no image, domain or pool; the
# controller's JSON summary matches every report in it, and each report matches the record
# its host's application log has. Everything is torn down in an EXIT trap, which ends only
# the processes this script started; a namespace, link or mount left behind fails the test.
# Skipped (exit 0, saying why) only where the namespaces cannot be made. About 90 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=test-vms.sh
source "$root/scripts/test-vms.sh"
tool=$(realpath "${1:-$root/build/test/src/tarvolin-v2v}")
app_log_dir=$(realpath -m "${2:-$root/build/test/test-logs}")

[ "$(id -u)" -eq 0 ] || { echo "fleet-test.sh: run as root" >&2; exit 1; }
[ -x "$tool" ] || { echo "fleet-test.sh: no tool at $tool" >&2; exit 1; }
for program in ansible-playbook ip unshare sshd ssh ssh-keygen; do
  command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
    { echo "fleet-test.sh: $program is missing" >&2; exit 1; }
done

t=tvf$$  # names of the namespaces and links: at most 15 bytes with a suffix
work=$(mktemp -d "/var/tmp/tarvolin-test-fleet-$$-XXXXXX")
net=10.213.77
bridge=${t}br
hosts=(h1 h2)
declare -A address=([h1]=$net.11 [h2]=$net.12) subnet=([h1]=192.168.211 [h2]=192.168.212)
declare -A upid=() init=()

# ip netns mounts /run/netns over itself when it first makes one; put that back as found.
netns_dir_was=0 netns_mount_was=0
[ -d /run/netns ] && netns_dir_was=1
mountpoint -q /run/netns 2>/dev/null && netns_mount_was=1
restore_netns_dir() {
  if [ "$netns_mount_was" = 0 ] && mountpoint -q /run/netns 2>/dev/null &&
    [ -z "$(ls -A /run/netns)" ]; then
    umount /run/netns 2>/dev/null || true
  fi
  if [ "$netns_dir_was" = 0 ] && ! mountpoint -q /run/netns 2>/dev/null; then
    rmdir /run/netns 2>/dev/null || true
  fi
}

# The namespaces this machine can make, or skip.
probe=$(unshare --mount --pid --uts --ipc --fork --mount-proc true 2>&1) ||
  { echo "fleet-test.sh: SKIPPED: cannot make mount/PID/UTS/IPC namespaces: $probe"; rm -rf "$work"; exit 0; }
probe=$(ip netns add "${t}probe" 2>&1) || {
  echo "fleet-test.sh: SKIPPED: cannot make network namespaces: $probe"
  restore_netns_dir
  rm -rf "$work"
  exit 0
}
ip netns del "${t}probe"
if ip -4 route show | grep -q "^$net\."; then
  echo "fleet-test.sh: $net.0/24 is in use on this machine" >&2
  restore_netns_dir
  rm -rf "$work"
  exit 1
fi

leftovers() {  # what of this test is still there, one line each
  ip netns list | grep "^$t" || true
  ip -o link show | grep -o " ${t}[a-z0-9]*" || true
  grep -F -e "$work" -e "/run/netns/$t" /proc/mounts || true
}
teardown() {
  local rc=$? h i left
  for h in "${hosts[@]}"; do
    if [ -n "${init[$h]:-}" ]; then kill -TERM "${init[$h]}" 2>/dev/null || true; fi
  done
  for h in "${hosts[@]}"; do
    [ -n "${upid[$h]:-}" ] || continue
    for i in $(seq 1 100); do
      kill -0 "${upid[$h]}" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "${upid[$h]}" 2>/dev/null; then
      echo "fleet-test.sh: $h did not stop on SIGTERM; killing it" >&2
      kill -KILL "${init[$h]}" 2>/dev/null || true
      rc=1
    fi
    wait "${upid[$h]}" 2>/dev/null || true
  done
  for h in "${hosts[@]}"; do
    ip netns del "$t$h" 2>/dev/null || true
  done
  ip link del "$bridge" 2>/dev/null || true
  # The kernel dismantles a deleted namespace, and its links, a moment later.
  for i in $(seq 1 50); do
    left=$(leftovers)
    [ -z "$left" ] && break
    sleep 0.2
  done
  restore_netns_dir
  if [ -n "$left" ]; then
    echo "fleet-test.sh: FAILED: left behind:" >&2
    echo "$left" >&2
    rc=1
  fi
  rm -rf "$work"
  exit "$rc"
}
trap teardown EXIT

# The controller's key, and each host's key, known to the controller.
ssh-keygen -q -t ed25519 -N '' -f "$work/id" -C fleet-controller
: >"$work/known_hosts"

# The bridge of the test, with a fixed MAC: one that takes its ports' MAC would change it
# when a port goes, and a stale ARP entry would then keep a namespace alive for minutes.
ip link add "$bridge" type bridge
ip link set "$bridge" address 02:54:76:00:00:01
ip addr add "$net.1/24" dev "$bridge"
ip link set "$bridge" up

start_host() {  # start_host NAME: folders, network and init of one host
  local h=$1 d path
  d=$work/$h
  for path in run etc/libvirt var/lib/libvirt var/cache/libvirt var/log root/.ssh tmp tool-logs; do
    mkdir -p "$d/fs/$path"
  done
  # libvirt's settings, without the real host's domains, networks and pools.
  cp /etc/libvirt/*.conf "$d/fs/etc/libvirt/"
  [ -d /etc/libvirt/nwfilter ] && cp -r /etc/libvirt/nwfilter "$d/fs/etc/libvirt/"
  printf '127.0.0.1 localhost\n%s %s\n' "${address[$h]}" "$h" >"$d/fs/hosts"
  mkdir -p "$d/ssh" "$app_log_dir"
  ssh-keygen -q -t ed25519 -N '' -f "$d/ssh/host_key" -C "$h"
  cp "$work/id.pub" "$d/ssh/authorized_keys"
  echo "${address[$h]} $(cut -d' ' -f1,2 "$d/ssh/host_key.pub")" >>"$work/known_hosts"
  cat >"$d/ssh/sshd_config" <<EOF
Port 22
HostKey $d/ssh/host_key
AuthorizedKeysFile $d/ssh/authorized_keys
PidFile /run/sshd.pid
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  ip netns add "$t$h"
  ip link add "$t$h" type veth peer name "${t}p$h"
  ip link set "${t}p$h" netns "$t$h"
  ip link set "$t$h" master "$bridge" up
  ip netns exec "$t$h" ip link set lo up
  ip netns exec "$t$h" ip link set "${t}p$h" name eth0
  ip netns exec "$t$h" ip addr add "${address[$h]}/24" dev eth0
  ip netns exec "$t$h" ip link set eth0 up

  local logs=("$app_log_dir")
  [[ $app_log_dir == /var/log/* ]] && logs=()
  ip netns exec "$t$h" unshare --mount --pid --uts --ipc --fork --mount-proc \
    bash "$root/scripts/fleet-host.sh" "$d" "tarvolin-fleet-$h" "${address[$h]}" "${subnet[$h]}" \
    "${logs[@]}" </dev/null >>"$d/init.log" 2>&1 &
  upid[$h]=$!
  # The init is unshare's one child.
  local i
  for i in $(seq 1 50); do
    init[$h]=$(tr -d ' ' <"/proc/${upid[$h]}/task/${upid[$h]}/children" 2>/dev/null || true)
    [ -n "${init[$h]}" ] && break
    sleep 0.1
  done
}
started=$SECONDS
for h in "${hosts[@]}"; do start_host "$h"; done
for h in "${hosts[@]}"; do
  for _ in $(seq 1 150); do
    [ -e "$work/$h/ready" ] && break
    kill -0 "${upid[$h]}" 2>/dev/null || break
    sleep 0.2
  done
  if [ ! -e "$work/$h/ready" ]; then
    echo "fleet-test.sh: host $h did not come up:" >&2
    cat "$work/$h/init.log" "$work/$h/sshd.log" >&2 2>/dev/null || true
    exit 1
  fi
done
echo "fleet-test.sh: two hosts up after $((SECONDS - started)) s"

on() {  # on HOST COMMAND...: runs the command on the host over SSH
  local h=$1
  shift
  timeout 60 ssh -F /dev/null -i "$work/id" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
    "root@${address[$h]}" "$@"
}
for h in "${hosts[@]}"; do
  [ "$(on "$h" hostname)" = "tarvolin-fleet-$h" ] ||
    { echo "fleet-test.sh: SSH to $h does not reach it" >&2; exit 1; }
done

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports a failed check
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

# The VMs: name, host, kind and the result the summary must give.
tag=tarvolin-test-fleet-$$
mac_base=$(printf '00:50:56:%02x:%02x' $((RANDOM % 64)) $((RANDOM % 256)))
vms=(
  "a1 h1 plain success"
  "b1 h1 plain success"
  "c1 h1 delta blocked"
  "e1 h1 stuck interrupted"
  "a2 h2 plain success"
  "b2 h2 plain success"
  "d2 h2 damaged failure"
)
declare -A folders=()
i=0
for entry in "${vms[@]}"; do
  read -r vm h kind _ <<<"$entry"
  i=$((i + 1))
  make_test_vm "$work/$h/vms/$vm" "$tag-$vm" "$mac_base:$(printf %02x "$i")" "$kind"
  folders[$h]+="$work/$h/vms/$vm, "
done

cat >"$work/inventory.yml" <<EOF
kvm_hosts:
  vars:
    ansible_user: root
    ansible_python_interpreter: /usr/bin/python3
    ansible_ssh_private_key_file: $work/id
    ansible_ssh_common_args: >-
      -F /dev/null -o IdentitiesOnly=yes -o UserKnownHostsFile=$work/known_hosts
      -o StrictHostKeyChecking=yes -o ControlMaster=no -o ControlPersist=no
    tarvolin_v2v: $tool
    tarvolin_concurrency: 2
    tarvolin_timeout: 30
    tarvolin_kill_after: 20
    tarvolin_dry_run_timeout: 60
    tarvolin_poll: 1
    tarvolin_report: $work/summary.json
  hosts:
    h1:
      ansible_host: ${address[h1]}
      tarvolin_vms: [${folders[h1]%, }]
    h2:
      ansible_host: ${address[h2]}
      tarvolin_vms: [${folders[h2]%, }]
EOF

export ANSIBLE_CONFIG=$root/contrib/ansible/ansible.cfg ANSIBLE_NOCOLOR=1
export ANSIBLE_LOCAL_TEMP=$work/ansible-local ANSIBLE_SSH_CONTROL_PATH_DIR=$work/ansible-cp
export ANSIBLE_SSH_ARGS="-o ControlMaster=no -o ControlPersist=no"
play_started=$SECONDS
rc=0
timeout -k 10 240 ansible-playbook -i "$work/inventory.yml" "$root/contrib/ansible/migrate.yml" \
  >"$work/play.log" 2>&1 || rc=$?
play_secs=$((SECONDS - play_started))
sed 's/^/  | /' "$work/play.log"
check "the play fails because d2 failed and e1 timed out (exit $rc)" test "$rc" -eq 2

# What each host holds, asked with virsh over SSH: its own migrated VMs and their images,
# nothing of the other host's and nothing of the VMs that did not migrate.
for h in "${hosts[@]}"; do
  want_domains="$tag-a${h#h} $tag-b${h#h} "
  check "$h holds its own domains only" \
    test "$(on "$h" virsh list --all --name | awk '$1 { print $1 }' | sort | tr '\n' ' ')" = "$want_domains"
  check "$h's default pool holds their images only" \
    test "$(on "$h" virsh vol-list default | awk 'NR > 2 && $1 { print $1 }' | sort | tr '\n' ' ')" \
    = "$tag-a${h#h}.qcow2 $tag-b${h#h}.qcow2 "
  check "$h's image folder holds nothing else" \
    test "$(on "$h" ls /var/lib/libvirt/images | sort | tr '\n' ' ')" = "$tag-a${h#h}.qcow2 $tag-b${h#h}.qcow2 "
  # (virsh pads the names of pools with blanks)
  pools=$(on "$h" virsh pool-list --all --name | awk '$1 { print $1 }' | tr '\n' ' ')
  check "$h has the default pool only (it has: $pools)" test "$pools" = "default "
done
check "the real host holds none of the fleet's domains" \
  test -z "$(virsh list --all --name | grep "^$tag-" || true)"

# The controller's summary: one row per VM with the result expected, matching its report,
# and each report matching the record its host's application log has.
expected=$(printf '%s\n' "${vms[@]}")
records_h1=$work/h1/fs/tool-logs/tarvolin-v2v.log
records_h2=$work/h2/fs/tool-logs/tarvolin-v2v.log
if [[ $app_log_dir == /var/log/* ]]; then
  records_h1=$work/h1/fs$app_log_dir/tarvolin-v2v.log
  records_h2=$work/h2/fs$app_log_dir/tarvolin-v2v.log
fi
check "the summary matches every report and every record" python3 - "$work/summary.json" "$tag" \
  "$records_h1" "$records_h2" "$expected" <<'EOF'
import json, sys
rows = json.load(open(sys.argv[1]))
tag = sys.argv[2]
records = {"h1": open(sys.argv[3]).read().splitlines(), "h2": open(sys.argv[4]).read().splitlines()}
problems = []
def expect(cond, what):
    if not cond:
        problems.append(what)
expect(len(rows) == len(sys.argv[5].split("\n")), "rows: %d" % len(rows))
by_vm = {r["vm"]: r for r in rows}
for line in sys.argv[5].split("\n"):
    vm, host, kind, result = line.split()
    r = by_vm.get(tag + "-" + vm)
    if r is None:
        expect(False, vm + ": no row")
        continue
    rep = r["report"] or {}
    expect(r["host"] == host and r["result"] == result, vm + ": " + repr((r["host"], r["result"])))
    expect(r["timed_out"] == (kind == "stuck"), vm + ": timed_out " + repr(r["timed_out"]))
    # The row is the report's.
    expect(r["exit"] == rep.get("exit_code") and r["run_log"] == (rep.get("run_log") or "")
           and r["domain"] == (rep.get("domain") or ""), vm + ": row and report differ")
    want_result = "dry_run_failed" if result == "blocked" else result
    expect(rep.get("result") == want_result and rep.get("vm") == tag + "-" + vm,
           vm + ": report " + repr({k: rep.get(k) for k in ("vm", "result", "stage", "reason")}))
    expect((rep.get("domain") is not None) == (result == "success"), vm + ": domain " + repr(rep.get("domain")))
    if result == "interrupted":
        expect(rep.get("reason") == "SIGTERM" and rep.get("exit_code") == 143, vm + ": " + repr(rep))
    if result == "failure":
        expect(rep.get("stage") == "disk_convert" and rep.get("errors"), vm + ": " + repr(rep))
    if result == "blocked":
        expect(any("snapshot" in b for b in rep.get("blockers", [])), vm + ": " + repr(rep))
    # The host's own application log has the record the report names.
    rec = " vm=%s result=%s" % (rep.get("vm"), rep.get("result"))
    rec += (" stage=" + rep["stage"]) if rep.get("stage") else " "
    other = "h2" if host == "h1" else "h1"
    expect(any(rec in l for l in records[host]), vm + ": no record" + rec + " on " + host)
    expect(not any(" vm=%s " % rep.get("vm") in l for l in records[other]), vm + ": a record on " + other)
    for d in rep.get("disks", []):
        expect(d["bytes_written"] > 0 if result == "success" else True, vm + ": " + repr(d))
for what in problems:
    print("  " + what, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
files_on() { on "$1" ls -d -- "${@:2}" >/dev/null; }  # files_on HOST FILE...: all there
for h in "${hosts[@]}"; do
  mapfile -t run_logs < <(python3 -c 'import json, sys
for r in json.load(open(sys.argv[1])):
    if r["host"] == sys.argv[2]: print(r["run_log"])' "$work/summary.json" "$h")
  check "the ${#run_logs[@]} run logs the reports name are on $h" files_on "$h" "${run_logs[@]}"
done

echo "fleet-test.sh: 2 hosts, ${#vms[@]} VMs; the play took $play_secs s, the whole test $((SECONDS - started)) s so far"
if [ "$failures" -ne 0 ]; then
  echo "fleet-test.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "fleet-test.sh: all checks passed"
