#!/usr/bin/env bash
# The init of one KVM host of the fleet test (fleet-test.sh): it runs as PID 1 of fresh
# mount, PID, UTS and IPC namespaces inside the host's network namespace, gives the host
# private system folders, starts virtlogd, libvirtd (with its 'default' network and pool)
# and sshd, says so in DIR/ready, and stops them all again on SIGTERM.
#
#   ip netns exec NETNS unshare --mount --pid --uts --ipc --fork --mount-proc \
#     fleet-host.sh DIR NAME ADDRESS SUBNET [TOOL_LOG_DIR]
#
# DIR           the host's folder (made by fleet-test.sh): the private folders below it,
#               ssh/ (host key, authorized_keys, sshd_config), and the files this writes
# NAME          host name          ADDRESS  the address sshd listens on (on eth0)
# SUBNET        the first three numbers of the libvirt default network's /24, one that
#               neither the real host nor the other fleet host uses
# TOOL_LOG_DIR  the log folder the tool was built with, when it is outside /var/log: a
#               private folder is mounted over it too
set -euo pipefail
dir=$1 name=$2 address=$3 subnet=$4 tool_logs=${5:-}

log() { echo "fleet-host $name: $*" >>"$dir/init.log"; }

# What every host has of its own; everything else, /usr above all, is shared.
mount --make-rprivate /
for path in /run /etc/libvirt /var/lib/libvirt /var/cache/libvirt /var/log /root /tmp; do
  mount --bind "$dir/fs$path" "$path"
done
mount --bind "$dir/fs/hosts" /etc/hosts
if [ -n "$tool_logs" ]; then
  mount --bind "$dir/fs/tool-logs" "$tool_logs"
fi
hostname "$name"
mkdir -p /run/libvirt /run/sshd /var/log/libvirt /var/lib/libvirt/images
chmod 1777 /tmp
chmod 0700 /root

pids=()
stop() {
  log "stopping"
  # The network first: its dnsmasq is libvirtd's, and libvirtd removes its rules.
  timeout 20 virsh net-destroy default >/dev/null 2>&1 || true
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  log "stopped"
  exit 0
}
trap stop TERM

virtlogd &
pids+=($!)
libvirtd &
pids+=($!)
up=0
for _ in $(seq 1 100); do
  if [ -S /run/libvirt/virtlogd-sock ] && virsh version >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.2
done
if [ "$up" -ne 1 ]; then
  log "libvirtd or virtlogd did not come up"
  stop
fi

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
virsh net-define /run/default-net.xml >/dev/null
virsh net-start default >/dev/null
virsh pool-define-as default dir --target /var/lib/libvirt/images >/dev/null
virsh pool-start default >/dev/null

/usr/sbin/sshd -D -e -f "$dir/ssh/sshd_config" -o "ListenAddress=$address" 2>>"$dir/sshd.log" &
pids+=($!)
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
