# shellcheck shell=bash disable=SC2154  # (tag, work, hosts, records_in: fleet-test.sh's)
# Sourced by fleet-test.sh: its checks of a play's output and of what the hosts hold.
#   summary_line LOG VM HOST RESULT EXIT STAGE
#                 the summary table of LOG has this line for $tag-VM
#   recap_is HOST "KEY=N ..." LOG
#                 the play recap of LOG has these counts for HOST
#   host_holds HOST "VM ..." WHEN
#                 asked with virsh over SSH, HOST holds the domains $tag-VM and their
#                 images alone, each once, and no pool but 'default'
#   summary_matches LOG "VM=RESULT ..."
#                 the JSON summary of the play of LOG has one row per VM of the play,
#                 already_migrated unless named, each matching its report, and each report
#                 the record of its host's application log (and of no other host)
# Uses check (playbook-checks.sh), on (fleet-hosts.sh), $tag, $work, $hosts, $records_in.

summary_line() {
  local log=$1 vm=$2 host=$3 result=$4 code=$5 stage=$6
  check "$(basename "$log"): summary line of $vm: $result, exit $code, stage $stage" \
    grep -Eq "^ +$tag-$vm +$host +$result +$code +$stage +[^ ].*\$" "$log"
}

recap_is() {
  local host=$1 want=$2 log=$3 line pair ok=1
  line=$(grep -E "^$host +: ok=" "$log" | tr -s ' ') || true
  for pair in $want; do
    [[ " $line " == *" $pair "* ]] || ok=0
  done
  check "$(basename "$log"): recap of $host has $want (${line:-no recap line})" test "$ok" = 1
}

host_holds() {
  local h=$1 vms=$2 when=$3 vm domains="" images="" pools
  for vm in $vms; do
    domains+="$tag-$vm "
    images+="$tag-$vm.qcow2 "
  done
  check "$when: $h holds the domains $vms once each, and nothing else" \
    test "$(on "$h" virsh list --all --name | awk '$1 { print $1 }' | sort | tr '\n' ' ')" = "$domains"
  check "$when: $h's default pool holds their images only" \
    test "$(on "$h" virsh vol-list default | awk 'NR > 2 && $1 { print $1 }' | sort | tr '\n' ' ')" = "$images"
  check "$when: $h's image folder holds nothing else" \
    test "$(on "$h" ls /var/lib/libvirt/images | sort | tr '\n' ' ')" = "$images"
  # (virsh pads the names of pools with blanks)
  pools=$(on "$h" virsh pool-list --all --name | awk '$1 { print $1 }' | tr '\n' ' ')
  check "$when: $h has the default pool only (it has: $pools)" test "$pools" = "default "
}

summary_matches() {
  local log=$1 results=$2
  check "$(basename "$log"): the JSON summary matches every report and every record" \
    python3 - "$work/summary.json" "$tag" "$work" "$records_in" "$results" "${hosts[*]}" <<'PYEOF'
import json, os, sys
summary, tag, work, records_in, results, hosts = sys.argv[1:]
rows = json.load(open(summary))
want = dict(pair.split("=") for pair in results.split())
records = {h: open(os.path.join(work, h, records_in, "tarvolin-v2v.log")).read().splitlines()
           for h in hosts.split()}
problems = []
def expect(cond, what):
    if not cond:
        problems.append(what)
seen = set()
for r in rows:
    vm = r["vm"][len(tag) + 1:]
    expect(vm not in seen, vm + ": two rows")
    seen.add(vm)
    result = want.get(vm, "already_migrated")
    rep = r["report"] or {}
    expect(r["host"] == "h" + vm[-1] and r["result"] == result, vm + ": " + repr((r["host"], r["result"])))
    # The row is the report's; an already migrated VM's domain is the one of its name.
    domain = r["vm"] if result in ("success", "already_migrated") else ""
    expect(r["exit"] == rep.get("exit_code") and r["run_log"] == (rep.get("run_log") or "")
           and r["domain"] == domain, vm + ": row and report differ: " + repr(r))
    want_result = "dry_run_failed" if result == "blocked" else result
    expect(rep.get("result") == want_result and rep.get("vm") == r["vm"],
           vm + ": report " + repr({k: rep.get(k) for k in ("vm", "result", "stage", "reason")}))
    expect((rep.get("domain") is not None) == (result == "success"), vm + ": domain " + repr(rep.get("domain")))
    if result == "blocked":
        expect(any("snapshot" in b for b in rep.get("blockers", [])), vm + ": " + repr(rep))
    for d in rep.get("disks", []):
        expect(d["bytes_written"] > 0 if result == "success" else True, vm + ": " + repr(d))
    # The host's own application log has the record the report names, no other host one.
    rec = " vm=%s result=%s" % (rep.get("vm"), rep.get("result"))
    rec += (" stage=" + rep["stage"]) if rep.get("stage") else " "
    expect(any(rec in l for l in records[r["host"]]), vm + ": no record" + rec + " on " + r["host"])
    for other in records:
        if other != r["host"]:
            expect(not any(" vm=%s " % rep.get("vm") in l for l in records[other]), vm + ": a record on " + other)
expect(not [vm for vm in want if vm not in seen], "rows missing: " + repr([vm for vm in want if vm not in seen]))
for what in problems:
    print("  " + what, file=sys.stderr)
sys.exit(1 if problems else 0)
PYEOF
}
