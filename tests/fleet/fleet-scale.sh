# shellcheck shell=bash disable=SC2154  # (work, tag, mac_base, hosts: fleet-test.sh's)
# Sourced by fleet-test.sh when TARVOLIN_FLEET_SCALE=1: the wall time of plays that migrate
# three fresh VMs (tiny disks, BIOS) per host, over one host and over all four, with other
# forks (-f) and tarvolin_concurrency. Each play must migrate all its VMs; the times go to
# standard output as one table.

scale_mac=100
scale_rows=()
# scale_play NAME "HOST..." FORKS CONCURRENCY
scale_play() {
  local name=$1 on_hosts=$2 forks=$3 conc=$4 h k vm list=() from rc secs
  for h in $on_hosts; do
    for k in 1 2 3; do
      vm=s$name$k${h#h}  # (write_inventory finds the host by the last digit)
      scale_mac=$((scale_mac + 1))
      make_test_vm "$work/$h/vms/$vm" "$tag-$vm" "$mac_base:$(printf %02x "$scale_mac")" plain
      list+=("$vm")
    done
  done
  write_inventory "$work/scale-$name.yml" "${list[@]}"
  from=$SECONDS
  rc=$(play "$work/scale-$name.log" "$work/scale-$name.yml" --limit "${on_hosts// /,}" -f "$forks" \
    -e "tarvolin_concurrency=$conc")
  secs=$((SECONDS - from))
  check "scale $name: the play migrates its ${#list[@]} VMs (exit $rc)" \
    grep -q "Summary: ${#list[@]} migrated, 0 already migrated" "$work/scale-$name.log"
  scale_rows+=("$(printf '%-8s %-5s %5s %11s %6s s' "$name" "$(wc -w <<<"$on_hosts")x3" "$forks" "$conc" "$secs")")
}
scale_play 1 h1 5 2
scale_play 2 "${hosts[*]}" 5 2
scale_play 3 "${hosts[*]}" 1 2
scale_play 4 "${hosts[*]}" 5 1
scale_play 5 "${hosts[*]}" 5 3
echo "fleet-test.sh: wall time of the play (ansible-playbook start to end):"
echo "play     VMs   forks concurrency   time"
printf '%s\n' "${scale_rows[@]}"
