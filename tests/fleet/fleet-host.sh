#!/usr/bin/env bash
# The init of one KVM host of the fleet test (fleet-test.sh): it runs as PID 1 of fresh
# mount, PID, UTS and IPC namespaces inside the host's network namespace, gives the host
# private system folders, starts virtlogd, libvirtd (with its 'default' network and pool)
# and sshd, says so in DIR/ready, and stops them all again on SIGTERM.
#
#   ip netns exec NETNS unshare --mount --pid --uts --ipc --fork --mount-proc \
#     fleet-host.sh DIR NAME ADDRESS SUBNET TOOL_LOG_DIR [KEEP...]
#
# DIR           the host's folder (made by fleet-test.sh): the private folders below it,
#               ssh/ (host key, authorized_keys, sshd_config), and the files this writes;
#               it must not lie in one of the private folders
# NAME          host name          ADDRESS  the address sshd listens on (on eth0)
# SUBNET        the first three numbers of the libvirt default network's /24, one that
#               neither the real host nor the other fleet host uses
# TOOL_LOG_DIR  the log folder the tool was built with: a private folder is mounted over
#               it, wherever it is
# KEEP          folders that stay as the real host sees them even where they lie in one
#               of the private folders (a checkout under /root, a build tree under /tmp)
set -euo pipefail
dir=$1 name=$2 address=$3 subnet=$4 tool_logs=$5
shift 5
keep=("$@")

log() { echo "fleet-host $name: $*" >>"$dir/init.log"; }

# What every host has of its own; everything else, /usr above all, is shared.
private=(/run /etc/libvirt /var/lib/libvirt /var/cache/libvirt /var/log /root /tmp)
in_private() {  # in_private PATH: PATH is one of the private folders or lies in one
  local p
  for p in "${private[@]}"; do
    [[ $1 == "$p" || $1 == "$p"/* ]] && return 0
  done
  return 1
}
mount --make-rprivate /
# A handle on each kept folder as the real host sees it, taken before the private folders
# cover it; mounted back on its own path once they do.
kept=()
for path in "${keep[@]}"; do
  in_private "$path" || continue
  mkdir -p "$dir/keep/${#kept[@]}"
  mount --rbind "$path" "$dir/keep/${#kept[@]}"
  kept+=("$path")
done
for path in "${private[@]}"; do
  mount --bind "$dir/fs$path" "$path"
done
mount --bind "$dir/fs/hosts" /etc/hosts
for i in "${!kept[@]}"; do
  mkdir -p "${kept[$i]}"
  mount --rbind "$dir/keep/$i" "${kept[$i]}"
done
# The tool's log folder last: inside a kept folder or not, each host writes its own.
mkdir -p "$tool_logs"
mount --bind "$dir/fs/tool-logs" "$tool_logs"
hostname "$name"
mkdir -p /run/libvirt /run/sshd /var/log/libvirt /var/lib/libvirt/images
chmod 1777 /tmp
chmod 0700 /root

# Nothing here may hang: libvirt-host.sh's virsh calls get a time limit.
virsh_bin=$(command -v virsh)
virsh() { timeout 30 "$virsh_bin" "$@"; }
# shellcheck source=../../scripts/libvirt-host.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/libvirt-host.sh"
sshd_pid=
stop() {
  log "stopping"
  if [ -n "$sshd_pid" ]; then
    kill -TERM "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  # The network first (libvirt_down): its dnsmasq is libvirtd's, and libvirtd removes its
  # rules.
  libvirt_down
  log "stopped"
  exit 0
}
trap stop TERM

# The stock default network, on a subnet of its own.
cat >/run/default-net.xml <<XML
<network>
  <name>default</name>
  <forward mode='nat'/>
  <bridge name='virbr0' stp='on' delay='0'/>
  <ip address='$subnet.1' netmask='255.255.255.0'>
    <dhcp><range start='$subnet.2' end='$subnet.254'/></dhcp>
  </ip>
</network>
XML
libvirt_network_xml=/run/default-net.xml
if ! libvirt_up >>"$dir/init.log" 2>&1; then
  log "libvirtd or virtlogd did not come up"
  stop
fi

/usr/sbin/sshd -D -e -f "$dir/ssh/sshd_config" -o "ListenAddress=$address" 2>>"$dir/sshd.log" &
sshd_pid=$!
for _ in $(seq 1 100); do
  [ -s /run/sshd.pid ] && break
  sleep 0.1
done
log "up: libvirtd, virtlogd, sshd on $address"
touch "$dir/ready"

while true; do
  sleep 1 &
  wait $! || true
done
