#!/usr/bin/env bash
# An ESXi-like host on this machine, for the tests and benchmarks of sources read over SSH:
# a network namespace on a veth pair of its own (a /30 in 10.214.0.0/16, used nowhere
# else), and in it, in a private mount namespace, an sshd of its own (root login by key
# only, sftp-server) whose sessions get what an ESXi shell has: root's shell is busybox sh
# (ash) with a PATH of busybox applets alone, no GNU tool on it (Debian's busybox runs its
# own applets before PATH, as ESXi's does), and a datastore laid out as ESXi lays it out
# (vmfs/volumes/<uuid-like folder>, reached through the symlink datastore1).
#
#   esx-host.sh up DIR          makes the host (DIR: a new or empty folder, without a
#                               colon); prints its address. Writes, in DIR:
#       address                 the host's address (the operator's side is ADDRESS - 1)
#       datastore               DIR/vmfs/volumes/datastore1: put VM folders there; the
#                               host's sessions see them at the same absolute path
#       client-ssh/             the operator's ~/.ssh: id_ed25519, known_hosts (the
#                               host's key for its address), config
#       sshd.log, state/        sshd's log; what down needs
#   esx-host.sh as-operator DIR CMD...
#                               runs CMD in a private mount namespace whose /etc/passwd
#                               gives root a home whose .ssh is DIR/client-ssh (nothing
#                               under the real home is touched); exits with CMD's
#                               status. Once CMD has ended, whatever it left in that
#                               namespace (processes, mounts) is listed in
#                               DIR/operator-left (empty: nothing) and then ended and
#                               unmounted
#   esx-host.sh shape DIR RATE  limits the link to RATE (tc's units: 40mbit, 2mbps)
#                               each way (tbf); RATE "off" lifts it
#   esx-host.sh cut DIR         drops the link (the host's end down): every packet is lost
#   esx-host.sh mend DIR        brings it back
#   esx-host.sh lock DIR FILE   the host's sessions can no longer read FILE (a file of
#                               the datastore): reads fail with EBUSY, as ESXi fails them
#                               on a running VM's files; the file itself is not touched
#   esx-host.sh bytes DIR       the bytes the host has sent to the operator's side so far
#   esx-host.sh down DIR        stops everything up started, removes the namespaces and
#                               links; idempotent, safe in an EXIT trap
# Run as root. Every wait is bounded.
#
# Why lock works so: root reads a file of any mode, so a mode cannot make one unreadable
# for root's sessions; a qemu-storage-daemon FUSE export of the file through a blkdebug
# node that fails every read is mounted over it, inside the host's mount namespace only.
# The sessions see a regular file of the same name and size whose open succeeds and whose
# reads fail; the operator's side (and a test's checksums) still see the real file.
set -euo pipefail
self=$(realpath "${BASH_SOURCE[0]}")

die() { echo "esx-host.sh: $*" >&2; exit 1; }
usage() { sed -n '2,36p' "$self" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
dir=$2
shift 2
[ "$(id -u)" -eq 0 ] || die "run as root"
case $dir in *:*) die "DIR must not hold a colon (it goes into a passwd entry)" ;; esac

state=$dir/state
# Set by the host that made /run/netns: the last one down removes it again.
netns_made=/run/tarvolin-esx-netns-made

with_global_lock() {  # runs "$@" holding the lock (on /run) of every host of this machine
  (
    exec 8</run
    flock -w 60 8 || die "the lock on /run stayed held for 60 s"
    "$@"
  )
}

st() { cat "$state/$1" 2>/dev/null || true; }

# ---- up ----

# Picks a free index (netns, link and subnet unused) and makes the namespace; prints it.
_allocate() {
  local n addrs
  addrs=$(ip -4 -o addr show; ip -4 route show)
  if [ ! -d /run/netns ]; then : >"$netns_made"; fi
  for n in $(seq 0 255); do
    [ -e "/run/netns/tv-esx-$n" ] && continue
    ip link show "tvesx$n" >/dev/null 2>&1 && continue
    grep -q "10\.214\.$n\.[0-9]" <<<"$addrs" && continue
    ip netns add "tv-esx-$n" || continue
    echo "$n"
    return 0
  done
  die "no free index for a host (256 in use)"
}

# The busybox applets an ESXi 7/8 shell offers that a source reader may use.
esx_applets=(sh ash awk basename cat chmod cp cut date dd df dirname du echo env expr
  false find grep head hexdump id kill ls md5sum mkdir mv printf pwd readlink rm rmdir
  sed seq sha1sum sha256sum sleep sort tail tar tee test '[' '[[' touch tr true uname uniq wc
  xargs)

up() {
  local n addr peer link ns uuid bb a
  mkdir -p "$dir"
  dir=$(realpath "$dir")
  state=$dir/state
  [ ! -e "$state/netns" ] || die "$dir holds a host already (esx-host.sh down it first)"
  for p in ip unshare nsenter ssh-keygen tc qemu-storage-daemon busybox; do
    command -v "$p" >/dev/null || die "$p is missing"
  done
  [ -x /usr/sbin/sshd ] || die "/usr/sbin/sshd is missing"
  mkdir -p "$state"
  n=$(with_global_lock _allocate)
  ns=tv-esx-$n link=tvesx$n addr=10.214.$n.2 peer=10.214.$n.1
  echo "$ns" >"$state/netns"
  # The link first: down removes what these name even when a later step fails.
  ip link add "$link" type veth peer name "${link}h"
  echo "$link" >"$state/link"
  ip link set "${link}h" netns "$ns"
  ip addr add "$peer/30" dev "$link"
  ip link set "$link" up
  # Whatever happens to the link, nothing for the host takes the default route out.
  ip route add unreachable "10.214.$n.0/30" metric 4242
  echo "10.214.$n.0/30" >"$state/guard"
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip link set "${link}h" name eth0
  ip netns exec "$ns" ip addr add "$addr/30" dev eth0
  ip netns exec "$ns" ip link set eth0 up
  echo "$addr" >"$dir/address"

  # The datastore, as ESXi names it.
  uuid=$(printf '%08x-%08x-%04x-%012x' "$((RANDOM * RANDOM))" "$((RANDOM * RANDOM))" \
    "$RANDOM" "$((RANDOM * RANDOM * RANDOM))")
  mkdir -p "$dir/vmfs/volumes/$uuid"
  ln -sfn "$uuid" "$dir/vmfs/volumes/datastore1"
  echo "$dir/vmfs/volumes/datastore1" >"$dir/datastore"

  # The host's root: its shell, applets, home and keys.
  mkdir -p "$dir/host/bin" "$dir/host/home/.ssh" "$dir/ssh" "$dir/client-ssh"
  bb=$(command -v busybox)
  cp "$bb" "$dir/host/bin/busybox"
  for a in "${esx_applets[@]}"; do ln -sf busybox "$dir/host/bin/$a"; done
  printf 'PATH=%s\n' "$dir/host/bin" >"$dir/host/home/.ssh/environment"
  awk -F: -v OFS=: -v home="$dir/host/home" -v shell="$dir/host/bin/sh" \
    '$1 == "root" { $6 = home; $7 = shell } { print }' /etc/passwd >"$dir/host/passwd"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh/host_key" -C "tarvolin-esx-$n"
  chmod 700 "$dir/client-ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client-ssh/id_ed25519" -C tarvolin-esx-operator
  cp "$dir/client-ssh/id_ed25519.pub" "$dir/ssh/authorized_keys"
  echo "$addr $(cut -d' ' -f1,2 "$dir/ssh/host_key.pub")" >"$dir/client-ssh/known_hosts"
  cat >"$dir/client-ssh/config" <<EOF
Host $addr
  User root
  IdentityFile ~/.ssh/id_ed25519
  IdentitiesOnly yes
  ConnectTimeout 10
EOF
  chmod 600 "$dir/client-ssh/config" "$dir/client-ssh/known_hosts"
  # The operator's home: OpenSSH and libssh find ~ through passwd, not $HOME. Binding over
  # the real ~/.ssh instead would need it to exist, and a parallel run's rmdir of that mount
  # point detaches every bind on it.
  mkdir -p "$dir/operator-home"
  ln -sfn ../client-ssh "$dir/operator-home/.ssh"
  awk -F: -v OFS=: -v home="$dir/operator-home" '$3 == 0 { $6 = home } { print }' \
    /etc/passwd >"$dir/operator-passwd"
  cat >"$dir/ssh/sshd_config" <<EOF
ListenAddress $addr
Port 22
HostKey "$dir/ssh/host_key"
AuthorizedKeysFile "$dir/ssh/authorized_keys"
PidFile "$state/sshd.pid"
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitUserEnvironment yes
MaxSessions 64
MaxStartups 64:30:128
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  # The host: a private mount namespace in the network namespace; its init waits for
  # SIGTERM.
  ip netns exec "$ns" unshare --mount --propagation private \
    bash "$self" _host "$dir" </dev/null >>"$dir/init.log" 2>&1 &
  echo $! >"$state/init"
  for _ in $(seq 1 100); do
    [ -e "$state/ready" ] && break
    kill -0 "$(st init)" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -e "$state/ready" ]; then
    cat "$dir/init.log" "$dir/sshd.log" >&2 2>/dev/null || true
    down
    die "the host did not come up"
  fi
  stat -L -c %i "/proc/$(st init)/ns/mnt" >"$state/mntns"
  # The operator reaches it.
  if ! as_operator_quiet ssh -o BatchMode=yes -o StrictHostKeyChecking=yes "root@$addr" \
    "test -d '$dir/vmfs/volumes/datastore1/' && echo esx-host-ok" | grep -qx esx-host-ok; then
    cat "$dir/sshd.log" >&2 2>/dev/null || true
    down
    die "the operator's ssh does not reach the host at $addr"
  fi
  echo "$addr"
}

# The host's init, inside its namespaces: a private /etc/passwd (root's home and shell are
# the host's), a /run of its own for sshd's privilege separation, then sshd.
_host() {
  mount --bind "$dir/host/passwd" /etc/passwd
  mount -t tmpfs -o mode=0755 tarvolin-esx-run /run
  mkdir -m 0755 /run/sshd
  /usr/sbin/sshd -D -e -f "$dir/ssh/sshd_config" 2>>"$dir/sshd.log" &
  local sshd=$!
  trap 'kill -TERM "$sshd" 2>/dev/null || true; wait "$sshd" 2>/dev/null || true; exit 0' TERM
  for _ in $(seq 1 100); do
    [ -s "$state/sshd.pid" ] && break
    kill -0 "$sshd" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$state/sshd.pid" ] || { echo "sshd did not start"; exit 1; }
  : >"$state/ready"
  while true; do
    sleep 1 &
    wait $! || true
  done
}

# ---- as-operator ----

# pids=(the processes in the mount namespace of inode $1, but $2 and its children), read
# with one stat for all of /proc (a call per process takes a second on a busy host). Called
# in the shell of $2 itself, so that the stat is a child of $2 and not listed.
pids=()
_pids_in() {
  local lines id path p ppid
  pids=()
  lines=$(stat -L -c '%i %n' /proc/[0-9]*/ns/mnt 2>/dev/null || true)
  while read -r id path; do
    [ "$id" = "$1" ] || continue
    p=${path#/proc/}
    p=${p%%/*}
    [ "$p" = "$2" ] && continue
    # The fields after the command name, whose parentheses may hold blanks.
    { read -r ppid <"/proc/$p/stat"; } 2>/dev/null || continue
    ppid=${ppid##*) }
    read -r _ ppid _ <<<"$ppid"
    [ "$ppid" = "$2" ] && continue
    pids+=("$p")
  done <<<"$lines"
}

# Inside the operator's namespace: run the command, then list and clear what it left.
_operator() {
  local me ns before rc=0 left p m
  mount --bind "$dir/operator-passwd" /etc/passwd
  me=$BASHPID
  ns=$(stat -L -c %i /proc/self/ns/mnt)
  before=$(cat /proc/self/mounts)
  "$@" || rc=$?
  left=$dir/operator-left
  : >"$left.part"
  _pids_in "$ns" "$me"
  for p in "${pids[@]}"; do
    echo "process $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" >>"$left.part"
    kill -TERM "$p" 2>/dev/null || true
  done
  for _ in $(seq 1 50); do
    _pids_in "$ns" "$me"
    [ ${#pids[@]} -eq 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  while IFS= read -r m; do
    grep -qxF "$m" <<<"$before" && continue
    # The tool mounts only FUSE files; another test's mount (a debootstrap's /proc) may
    # reach this namespace while it is made, and is not the run's.
    case $(awk '{ print $3 }' <<<"$m") in fuse*) ;; *) continue ;; esac
    echo "mount $m" >>"$left.part"
    umount -l "$(awk '{ print $2 }' <<<"$m" | sed 's/\\040/ /g')" 2>/dev/null || true
  done </proc/self/mounts
  mv "$left.part" "$left"
  return "$rc"
}

as_operator_quiet() {
  unshare --mount --propagation private bash "$self" _operator "$dir" "$@"
}

# ---- link ----

shape() {
  local ns link rate=$1
  ns=$(st netns) link=$(st link)
  [ -n "$ns" ] || die "no host in $dir"
  if [ "$rate" = off ]; then
    tc qdisc del dev "$link" root 2>/dev/null || true
    ip netns exec "$ns" tc qdisc del dev eth0 root 2>/dev/null || true
    return 0
  fi
  # A token bucket each way, with a queue of half a second at that rate: the link is the
  # bottleneck, and TCP sees no loss at the rates a test or benchmark uses.
  tc qdisc replace dev "$link" root tbf rate "$rate" burst 64kb latency 500ms
  ip netns exec "$ns" tc qdisc replace dev eth0 root tbf rate "$rate" burst 64kb latency 500ms
}

# The host's end only: the operator's end loses its carrier and drops what it sends.
link_state() {
  local ns
  ns=$(st netns)
  [ -n "$ns" ] || die "no host in $dir"
  ip netns exec "$ns" ip link set eth0 "$1"
}

bytes() {
  [ -n "$(st link)" ] || die "no host in $dir"
  cat "/sys/class/net/$(st link)/statistics/rx_bytes"
}

# ---- lock ----

json_string() {  # a JSON string of $1
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

lock() {
  local file init n pidfile spec
  init=$(st init)
  [ -n "$init" ] || die "no host in $dir"
  file=$(realpath "$1")
  [ -f "$file" ] || die "no file $1"
  n=$(find "$state" -maxdepth 1 -name 'lock-*.pid' | wc -l)
  pidfile=$state/lock-$n.pid
  spec='{"driver":"raw","node-name":"locked","file":{"driver":"blkdebug",'
  spec+='"inject-error":[{"event":"read_aio","errno":16}],'
  spec+='"image":{"driver":"file","filename":'$(json_string "$file")',"locking":"off"}}}'
  nsenter --mount="/proc/$init/ns/mnt" qemu-storage-daemon --blockdev "$spec" \
    --export "type=fuse,id=locked,node-name=locked,mountpoint=$file,writable=off" \
    --daemonize --pidfile "$pidfile" 2>>"$dir/init.log" ||
    die "cannot lock $file (see $dir/init.log)"
  # The sessions' view: the file is there, and a read fails.
  if nsenter --mount="/proc/$init/ns/mnt" head -c 1 "$file" >/dev/null 2>&1; then
    die "$file is still readable in the host"
  fi
}

# ---- down ----

down() {
  local ns link init mntns p
  [ -d "$state" ] || return 0
  ns=$(st netns) link=$(st link) init=$(st init) mntns=$(st mntns)
  if [ -n "$init" ]; then kill -TERM "$init" 2>/dev/null || true; fi
  # Everything of the host: sshd, its sessions (which outlive sshd), the lock daemons.
  if [ -n "$mntns" ]; then
    _pids_in "$mntns" "$$"
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for _ in $(seq 1 50); do
      _pids_in "$mntns" "$$"
      [ ${#pids[@]} -eq 0 ] && break
      sleep 0.1
    done
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  if [ -n "$init" ]; then
    for _ in $(seq 1 50); do
      kill -0 "$init" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$init" 2>/dev/null || true
  fi
  if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; fi
  if [ -n "$link" ]; then ip link del "$link" 2>/dev/null || true; fi
  if [ -n "$(st guard)" ]; then ip route del unreachable "$(st guard)" metric 4242 2>/dev/null || true; fi
  for _ in $(seq 1 50); do
    { [ -z "$link" ] || ! ip link show "$link" >/dev/null 2>&1; } && break
    sleep 0.1
  done
  with_global_lock _netns_dir_restore
  rm -rf "$state"
}

# ip netns mounts /run/netns over itself when it first makes one: the last host put back.
_netns_dir_restore() {
  [ -e "$netns_made" ] || return 0
  [ -d /run/netns ] && [ -n "$(ls -A /run/netns)" ] && return 0
  if mountpoint -q /run/netns 2>/dev/null; then umount /run/netns 2>/dev/null || true; fi
  rmdir /run/netns 2>/dev/null || true
  rm -f "$netns_made"
}

case $cmd in
  up) up ;;
  _host) _host ;;
  as-operator)
    [ $# -ge 1 ] || usage
    dir=$(realpath "$dir") state=$dir/state
    [ -e "$state/netns" ] || die "no host in $dir"
    as_operator_quiet "$@"
    ;;
  _operator) _operator "$@" ;;
  shape) [ $# -eq 1 ] || usage; shape "$1" ;;
  cut) link_state down ;;
  mend) link_state up ;;
  lock) [ $# -eq 1 ] || usage; lock "$1" ;;
  bytes) bytes ;;
  down) down ;;
  *) usage ;;
esac
