# shellcheck shell=bash disable=SC2154  # (work, t, net, root, tool_logs, keep: fleet-test.sh's)
# Sourced by fleet-test.sh: KVM hosts built on this machine, each in its own network, mount,
# PID, UTS and IPC namespaces (fleet-host.sh is the init of each), on a bridge of their own
# with the controller, reached over SSH; and their removal.
#   fleet_probe   exit 0 (SKIPPED, saying why) where the namespaces cannot be made
#   fleet_up HOST...
#                 make the bridge and start the hosts; wait (bounded) until all are up
#   on HOST COMMAND...
#                 run the command on the host over SSH (60 s at most)
#   fleet_link HOST up|down
#                 bring the host's link up or down, inside its own namespaces
#   fleet_teardown
#                 stop the hosts (only the processes this test started), delete the
#                 namespaces and links; returns 1 when any of them stays behind
# Set before sourcing: work (the test's folder), t (a prefix of at most 9 bytes for the
# names of namespaces and links), net (the bridge's /24, first three numbers), tool_logs
# (the folder each host mounts a private one over), keep (the folders each host sees as
# this machine does, wherever they are: the checkout, the tool's folder), root (the
# checkout).

declare -A fleet_address=() fleet_upid=() fleet_init=()
fleet_hosts=()
fleet_bridge=${t}br

# ip netns mounts /run/netns over itself when it first makes one; put that back as found.
_fleet_netns_dir_was=0 _fleet_netns_mount_was=0
[ -d /run/netns ] && _fleet_netns_dir_was=1
mountpoint -q /run/netns 2>/dev/null && _fleet_netns_mount_was=1
_fleet_restore_netns_dir() {
  if [ "$_fleet_netns_mount_was" = 0 ] && mountpoint -q /run/netns 2>/dev/null &&
    [ -z "$(ls -A /run/netns)" ]; then
    umount /run/netns 2>/dev/null || true
  fi
  if [ "$_fleet_netns_dir_was" = 0 ] && ! mountpoint -q /run/netns 2>/dev/null; then
    rmdir /run/netns 2>/dev/null || true
  fi
}

fleet_probe() {
  local probe
  probe=$(unshare --mount --pid --uts --ipc --fork --mount-proc true 2>&1) ||
    { echo "fleet-test.sh: SKIPPED: cannot make mount/PID/UTS/IPC namespaces: $probe"; rm -rf "$work"; exit 0; }
  probe=$(ip netns add "${t}probe" 2>&1) || {
    echo "fleet-test.sh: SKIPPED: cannot make network namespaces: $probe"
    _fleet_restore_netns_dir
    rm -rf "$work"
    exit 0
  }
  ip netns del "${t}probe"
  if ip -4 route show | grep -q "^$net\."; then
    echo "fleet-test.sh: $net.0/24 is in use on this machine" >&2
    _fleet_restore_netns_dir
    rm -rf "$work"
    exit 1
  fi
}

_fleet_leftovers() {  # what of the fleet is still there, one line each
  ip netns list | grep "^$t" || true
  ip -o link show | grep -o " ${t}[a-z0-9]*" || true
  grep -F -e "$work" -e "/run/netns/$t" /proc/mounts || true
}

fleet_teardown() {
  local h left='' rc=0
  for h in "${fleet_hosts[@]}"; do
    if [ -n "${fleet_init[$h]:-}" ]; then kill -TERM "${fleet_init[$h]}" 2>/dev/null || true; fi
  done
  for h in "${fleet_hosts[@]}"; do
    [ -n "${fleet_upid[$h]:-}" ] || continue
    for _ in $(seq 1 150); do
      kill -0 "${fleet_upid[$h]}" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "${fleet_upid[$h]}" 2>/dev/null; then
      echo "fleet-test.sh: $h did not stop on SIGTERM; killing it" >&2
      kill -KILL "${fleet_init[$h]}" 2>/dev/null || true
      rc=1
    fi
    wait "${fleet_upid[$h]}" 2>/dev/null || true
  done
  for h in "${fleet_hosts[@]}"; do
    ip netns del "$t$h" 2>/dev/null || true
  done
  ip link del "$fleet_bridge" 2>/dev/null || true
  # The kernel dismantles a deleted namespace, and its links, a moment later.
  for _ in $(seq 1 50); do
    left=$(_fleet_leftovers)
    [ -z "$left" ] && break
    sleep 0.2
  done
  _fleet_restore_netns_dir
  if [ -n "$left" ]; then
    echo "fleet-test.sh: FAILED: left behind:" >&2
    echo "$left" >&2
    rc=1
  fi
  return "$rc"
}

_fleet_start_host() {  # _fleet_start_host NAME NUMBER: folders, network and init of one host
  local h=$1 n=$2 d path
  d=$work/$h
  fleet_address[$h]=$net.$((10 + n))
  for path in run etc/libvirt var/lib/libvirt var/cache/libvirt var/log root/.ssh tmp tool-logs; do
    mkdir -p "$d/fs/$path"
  done
  # libvirt's settings, without the real host's domains, networks and pools.
  cp /etc/libvirt/*.conf "$d/fs/etc/libvirt/"
  [ -d /etc/libvirt/nwfilter ] && cp -r /etc/libvirt/nwfilter "$d/fs/etc/libvirt/"
  printf '127.0.0.1 localhost\n%s %s\n' "${fleet_address[$h]}" "$h" >"$d/fs/hosts"
  mkdir -p "$d/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$d/ssh/host_key" -C "$h"
  cp "$work/id.pub" "$d/ssh/authorized_keys"
  echo "${fleet_address[$h]} $(cut -d' ' -f1,2 "$d/ssh/host_key.pub")" >>"$work/known_hosts"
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
  ip link set "$t$h" master "$fleet_bridge" up
  ip netns exec "$t$h" ip link set lo up
  ip netns exec "$t$h" ip link set "${t}p$h" name eth0
  ip netns exec "$t$h" ip addr add "${fleet_address[$h]}/24" dev eth0
  ip netns exec "$t$h" ip link set eth0 up

  # A default network on a /24 of its own per host.
  ip netns exec "$t$h" unshare --mount --pid --uts --ipc --fork --mount-proc \
    bash "$root/tests/fleet/fleet-host.sh" "$d" "tarvolin-fleet-$h" "${fleet_address[$h]}" \
    "192.168.$((210 + n))" "$tool_logs" "${keep[@]}" </dev/null >>"$d/init.log" 2>&1 &
  fleet_upid[$h]=$!
  # The init is unshare's one child.
  for _ in $(seq 1 50); do
    fleet_init[$h]=$(tr -d ' ' <"/proc/${fleet_upid[$h]}/task/${fleet_upid[$h]}/children" 2>/dev/null || true)
    [ -n "${fleet_init[$h]}" ] && break
    sleep 0.1
  done
}

fleet_up() {
  local h n=0
  # The controller's key; each host's key goes into known_hosts.
  ssh-keygen -q -t ed25519 -N '' -f "$work/id" -C fleet-controller
  : >"$work/known_hosts"
  # The bridge, with a fixed MAC: one that takes its ports' MAC would change it when a
  # port goes, and a stale ARP entry would then keep a namespace alive for minutes.
  ip link add "$fleet_bridge" type bridge
  ip link set "$fleet_bridge" address 02:54:76:00:00:01
  ip addr add "$net.1/24" dev "$fleet_bridge"
  ip link set "$fleet_bridge" up
  for h in "$@"; do
    n=$((n + 1))
    fleet_hosts+=("$h")
    _fleet_start_host "$h" "$n"
  done
  for h in "$@"; do
    for _ in $(seq 1 150); do
      [ -e "$work/$h/ready" ] && break
      kill -0 "${fleet_upid[$h]}" 2>/dev/null || break
      sleep 0.2
    done
    if [ ! -e "$work/$h/ready" ]; then
      echo "fleet-test.sh: host $h did not come up:" >&2
      cat "$work/$h/init.log" "$work/$h/sshd.log" >&2 2>/dev/null || true
      return 1
    fi
  done
  for h in "$@"; do
    [ "$(on "$h" hostname)" = "tarvolin-fleet-$h" ] ||
      { echo "fleet-test.sh: SSH to $h does not reach it" >&2; return 1; }
  done
}

on() {
  local h=$1
  shift
  timeout 60 ssh -F /dev/null -i "$work/id" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o ConnectTimeout=10 -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
    "root@${fleet_address[$h]}" "$@"
}

fleet_link() {
  ip netns exec "$t$1" ip link set eth0 "$2"
}
