# shellcheck shell=bash
# Sourced: brings up a local libvirt host for the tests and the demo, and tears down
# only what it started itself; and removes what a script made there.
#   libvirt_up    start libvirtd if virsh cannot reach it, and virtlogd (which
#                 `virsh start` needs) if it is not running; make the 'default'
#                 network (defined from $libvirt_network_xml when it is missing; by
#                 default the stock one) and a 'default' dir pool exist and run
#   libvirt_down  stop the network and the daemons if libvirt_up started them
#   libvirt_remove_pools_of DIR
#                 destroy and undefine every pool but 'default' whose target is DIR or
#                 lies below it (the dir pools virt-install defines for scratch folders)
#   libvirt_undefine NAME
#                 undefine the domain NAME with its nvram file, or without where virsh
#                 refuses that; virsh's error (of the plain undefine) on stderr

_tarvolin_started_daemon=0

# Whether NAME is one of the lines of LISTING. (A `grep -q` at the end of a pipe would
# make the pipe fail under pipefail when it stops reading early.)
_tarvolin_listed() {
  local line
  while read -r line; do  # read trims the blanks virsh pads --name listings with
    [ "$line" = "$1" ] && return 0
  done <<<"$2"
  return 1
}
_tarvolin_started_network=0
_tarvolin_virtlogd_pid=

# Stops the daemon whose pid is $1 and waits up to 10 s for it to go.
_tarvolin_stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.2
  done
}

libvirt_up() {
  if ! virsh version >/dev/null 2>&1; then
    mkdir -p /var/log/libvirt /var/run/libvirt
    libvirtd -d
    _tarvolin_started_daemon=1
    for _ in $(seq 1 50); do
      virsh version >/dev/null 2>&1 && break
      sleep 0.2
    done
    virsh version >/dev/null 2>&1 || { echo "libvirtd did not come up" >&2; return 1; }
  fi

  if ! pgrep -x virtlogd >/dev/null; then
    mkdir -p /var/log/libvirt /var/run/libvirt
    virtlogd -d
    for _ in $(seq 1 50); do
      _tarvolin_virtlogd_pid=$(pgrep -x virtlogd || true)
      [ -n "$_tarvolin_virtlogd_pid" ] && [ -S /var/run/libvirt/virtlogd-sock ] && break
      sleep 0.2
    done
    [ -n "$_tarvolin_virtlogd_pid" ] || { echo "virtlogd did not come up" >&2; return 1; }
  fi

  if ! virsh net-info default >/dev/null 2>&1; then
    virsh net-define "${libvirt_network_xml:-/usr/share/libvirt/networks/default.xml}" >/dev/null
  fi
  if ! _tarvolin_listed default "$(virsh net-list --name)"; then
    virsh net-start default >/dev/null
    _tarvolin_started_network=1
  fi

  if ! virsh pool-info default >/dev/null 2>&1; then
    mkdir -p /var/lib/libvirt/images
    virsh pool-define-as default dir --target /var/lib/libvirt/images >/dev/null
    virsh pool-autostart default >/dev/null
  fi
  if ! _tarvolin_listed default "$(virsh pool-list --name)"; then
    virsh pool-start default >/dev/null
  fi
}

libvirt_down() {
  if [ "$_tarvolin_started_network" = 1 ]; then
    virsh net-destroy default >/dev/null 2>&1 || true
  fi
  if [ "$_tarvolin_started_daemon" = 1 ]; then
    _tarvolin_stop_pid "$(cat /var/run/libvirtd.pid 2>/dev/null || true)"
  fi
  _tarvolin_stop_pid "$_tarvolin_virtlogd_pid"
}

libvirt_remove_pools_of() {
  local pool path
  for pool in $(virsh pool-list --all --name); do
    path=$(virsh pool-dumpxml "$pool" 2>/dev/null | sed -n 's|.*<path>\(.*\)</path>.*|\1|p' || true)
    if [ "$pool" != default ] && [ -n "$path" ] && [[ $path == "$1" || $path == "$1"/* ]]; then
      virsh pool-destroy "$pool" >/dev/null 2>&1 || true
      virsh pool-undefine "$pool" >/dev/null 2>&1 || true
    fi
  done
}

libvirt_undefine() {
  virsh undefine "$1" --nvram >/dev/null 2>&1 || virsh undefine "$1" >/dev/null
}
