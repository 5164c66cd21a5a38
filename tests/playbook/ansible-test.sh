#!/usr/bin/env bash
# Runs the fleet playbook (the tarvolin.v2v collection of contrib/ansible, built and installed
# with ansible-galaxy into a scratch folder) against this host (connection local) with five
# generated VMware VM folders and checks what it reports and leaves behind.
#
#   ansible-test.sh [TOOL [APP_LOG_DIR [RUN_LOG_DIR]]]
#
# TOOL         the tarvolin-v2v binary to drive (default: build/test/src/tarvolin-v2v)
# APP_LOG_DIR  the application-log directory TOOL was built with, TARVOLIN_APP_LOG_DIR
#              (default: build/test/test-logs); the records are in APP_LOG_DIR/tarvolin-v2v.log
# RUN_LOG_DIR  its run-log directory, TARVOLIN_RUN_LOG_DIR (default: APP_LOG_DIR/v2v)
#
# Needs root, ansible-core, qemu-img and a libvirt host with its default network (libvirt_up
# of scripts/libvirt-host.sh). The disks hold no OS, so the runs skip the guest check
# (--no-guest-check) and no guestfish runs. Of the five
# VMs, a and b migrate (-o into a scratch folder, at most two runs at a time), c is blocked
# by its dry run (a snapshot delta disk), d passes its dry run but fails converting (a
# damaged stream), and e hangs converting (its flat extent is a FIFO that nobody writes)
# until the play's time limit (tarvolin_timeout, 30 s) ends it with SIGTERM. The list order
# a, c, d, b, e makes a and d start together, b wait for a's slot and e for d's, which the
# test checks. Check mode (--check) runs the dry runs only; a wrong tool path shows the
# reason in the rows; reports of a schema the role does not know are refused; the runs get
# tarvolin_environment; a re-run shows a and b as already migrated and changes nothing. The
# collection's own test target (tests/integration) checks its settings, with ansible-test.
# Everything it creates is removed at the end: domains, images, the dir pool
# virt-install defines for the scratch folder, the folders. It takes about 60 s here (seven
# plays and the test target); each playbook run is cut after 150 s. Exit status 0 when every check passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/vms/vmx.sh
source "$root/tests/support/vms/vmx.sh"
# shellcheck source=../../scripts/libvirt-host.sh
source "$root/scripts/libvirt-host.sh"
# shellcheck source=../support/vms/test-vms.sh
source "$root/tests/support/vms/test-vms.sh"
# shellcheck source=playbook-checks.sh
source "$root/tests/playbook/playbook-checks.sh"
tool=$(realpath "${1:-$root/build/test/src/tarvolin-v2v}")
app_log_dir=$(realpath -m "${2:-$root/build/test/test-logs}")
run_log_dir=$(realpath -m "${3:-$app_log_dir/v2v}")
app_log=$app_log_dir/tarvolin-v2v.log

[ "$(id -u)" -eq 0 ] || { echo "ansible-test.sh: run as root" >&2; exit 1; }
[ -x "$tool" ] || { echo "ansible-test.sh: no tool at $tool" >&2; exit 1; }
# The tool as one shell word, for the wrappers below: the checkout may sit in a path with blanks.
tool_word=$(printf %q "$tool")
command -v ansible-playbook >/dev/null || { echo "ansible-test.sh: ansible-core is missing" >&2; exit 1; }

# Nothing here may hang: every virsh call has a time limit, and so has each playbook run.
virsh_bin=$(command -v virsh)
virsh() { timeout 30 "$virsh_bin" "$@"; }

tag=tarvolin-test-ansible-$$
work=$(mktemp -d "/var/tmp/$tag-XXXXXX")
out=$work/$tag-images  # virt-install names the pool after this folder
mkdir -p "$out"

pools_of_work() {  # the pools whose folder lies in $work
  local p xml
  for p in $(virsh pool-list --all --name); do
    # (no grep -q at the end of a pipe: under pipefail virsh's SIGPIPE would fail the test)
    xml=$(virsh pool-dumpxml "$p" 2>/dev/null) || continue
    if [[ $xml == *"<path>$work/"* ]]; then echo "$p"; fi
  done
}
cleanup() {
  local d
  for d in $(virsh list --all --name | grep "^$tag-" || true); do
    virsh undefine "$d" >/dev/null 2>&1 || true
  done
  libvirt_remove_pools_of "$work"
  rm -rf "$work"
}
trap cleanup EXIT

# VMware's manual MAC range, random per test run, one address per VM.
mac_base=$(printf '00:50:56:%02x:%02x' $((RANDOM % 64)) $((RANDOM % 256)))

# make_vm LETTER INDEX KIND: the VM "$tag-LETTER" in the folder $work/LETTER (make_test_vm).
make_vm() { make_test_vm "$work/$1" "$tag-$1" "$mac_base:$(printf %02x "$2")" "$3"; }
make_vm a 1 plain
make_vm b 2 plain
make_vm c 3 delta
make_vm d 4 damaged
make_vm e 5 stuck

cat >"$work/inventory.yml" <<EOF
kvm_hosts:
  hosts:
    localhost:
      ansible_connection: local
      ansible_python_interpreter: $(command -v python3)
      tarvolin_v2v: $tool
      tarvolin_options: [-o, $out, --no-guest-check]
      tarvolin_concurrency: 2
      tarvolin_timeout: 30
      tarvolin_kill_after: 20
      tarvolin_dry_run_timeout: 30
      tarvolin_poll: 1
      tarvolin_report: $work/report.json
      tarvolin_vms: [$work/a, $work/c, $work/d, $work/b, $work/e]
EOF

install_collection "$work/collection"
export ANSIBLE_LOCAL_TEMP=$work/ansible-local ANSIBLE_REMOTE_TEMP=$work/ansible-remote
export ANSIBLE_ASYNC_DIR=$work/ansible-async ANSIBLE_NOCOLOR=1
# The role's report folder is made under TMPDIR: here, where each play must leave nothing.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
play() {  # play LOG [ARGS...]: runs the playbook, prints its exit status
  local log=$1 rc=0
  shift
  timeout -k 10 150 ansible-playbook -i "$work/inventory.yml" tarvolin.v2v.migrate \
    "$@" >"$log" 2>&1 || rc=$?
  echo "$rc"
}
domains_of_tag() { virsh list --all --name | grep "^$tag-" | sort | tr '\n' ' ' || true; }

# 0. The collection's test target: wrong settings are refused, by Ansible's argument
# validation (meta/argument_specs.yml) or the role's first task, each with its message;
# good ones are taken.
rc=0
(cd "$ANSIBLE_COLLECTIONS_PATH/ansible_collections/tarvolin/v2v" &&
  timeout -k 10 150 ansible-test integration --local role_settings) >"$work/settings.log" 2>&1 || rc=$?
grep -E "^(ok|fatal|failed):|^ *msg: (Validation|tarvolin)|^ *argument '" "$work/settings.log" |
  cut -c1-200 | sed 's/^/  | /'
check "settings: the collection's target role_settings passes (exit $rc)" test "$rc" -eq 0
check "settings: the target ran the good case to the role's end" \
  grep -Eq '^good-settings +: ok=[1-9].* failed=0 ' "$work/settings.log"

# 1. With tarvolin_stop_on_blockers, c's blocker stops the play before anything migrates.
rc=$(play "$work/stop.log" -e tarvolin_stop_on_blockers=true)
check "stop_on_blockers: the play fails (exit $rc)" test "$rc" -eq 2
check "stop_on_blockers: the reason is given" grep -q '1 VM(s) have blockers' "$work/stop.log"
check "stop_on_blockers: no domain was defined" test -z "$(domains_of_tag)"
check "stop_on_blockers: no image was written" test -z "$(ls -A "$out")"
check "stop_on_blockers: no summary was written" test ! -e "$work/report.json"
check "stop_on_blockers: the report folder is gone again" test -z "$(ls -A "$TMPDIR")"

# changed_of LOG [HOST]: the play recap's count of changed tasks for HOST (localhost).
changed_of() { sed -n "s/^${2:-localhost} *: .* changed=\([0-9]*\) .*/\1/p" "$1"; }
log_re="$(printf '%s' "$run_log_dir" | sed 's/[.[\*^$]/\\&/g')/$tag-[a-e]-[0-9_-]+\.log"

# 2. Check mode: the dry runs and the same tables, nothing migrated, nothing changed.
rc=$(play "$work/check.log" --check)
check "check mode: the play passes (exit $rc)" test "$rc" -eq 0
check "check mode: the summary says what would happen" grep -q \
  'Summary (check mode, nothing changed): 4 would be migrated, 0 already migrated, 1 blocked by their dry run, 0 unreachable, 0 failed' \
  "$work/check.log"
for vm in a b d e; do
  check "check mode: $vm would be migrated" \
    grep -Eq "^ +$tag-$vm +localhost +would_migrate +0 +- +$log_re\$" "$work/check.log"
done
check "check mode: c is blocked" grep -Eq "^ +$tag-c +localhost +blocked +1 +dry_run " "$work/check.log"
check "check mode: changed=0 in the recap" test "$(changed_of "$work/check.log")" = 0
check "check mode: no domain was defined" test -z "$(domains_of_tag)"
check "check mode: no image was written" test -z "$(ls -A "$out")"
check "check mode: the report folder is gone again" test -z "$(ls -A "$TMPDIR")"

# 3. Runs that leave no report say why, by their last lines of standard error: a tool path
# that does not exist (the dry run), and a tool that passes its dry run but fails to start
# its migration (a wrapper).
cat >"$work/dry-only" <<EOF
#!/bin/sh
for arg; do [ "\$arg" = -d ] && exec $tool_word "\$@"; done
echo "dry-only: the migration cannot start (test wrapper)" >&2
exit 3
EOF
chmod +x "$work/dry-only"
cat >"$work/why.yml" <<EOF
kvm_hosts:
  vars:
    ansible_connection: local
    ansible_python_interpreter: $(command -v python3)
    tarvolin_options: [-o, $out, --no-guest-check]
    tarvolin_poll: 1
  hosts:
    tool-missing:
      tarvolin_v2v: $work/no-such-tool
      tarvolin_vms: [$work/a]
    tool-dry-only:
      tarvolin_v2v: $work/dry-only
      tarvolin_vms: [$work/b]
EOF
rc=0
timeout -k 10 150 ansible-playbook -i "$work/why.yml" tarvolin.v2v.migrate >"$work/why.log" 2>&1 || rc=$?
sed 's/^/  | /' "$work/why.log"
check "no report: the play fails (exit $rc)" test "$rc" -eq 2
# (timeout quotes the name with the locale's quotation marks)
check "no report: the missing tool's row says why" grep -q \
  "$work/a on tool-missing: timeout: failed to run command .$work/no-such-tool.: No such file or directory" \
  "$work/why.log"
check "no report: the migration that did not start says why" grep -Fq \
  "$tag-b on tool-dry-only: dry-only: the migration cannot start (test wrapper)" "$work/why.log"
check "no report: the rows' results" grep -Eq "^ +$tag-b +tool-dry-only +no_report +3 +- +-\$" "$work/why.log"
check "no report: nothing was defined or written" test -z "$(domains_of_tag)$(ls -A "$out")"

# 3b. Reports of a schema the role does not know are refused, and every run gets the host's
# tarvolin_environment. On schema-dry the dry run is the tool's with its report made schema
# 3; on schema-run the dry run is the tool's and the migration only writes a report of
# schema 3 that claims success: neither counts as migrated, neither is changed.
cat >"$work/other-schema" <<EOF
#!/bin/sh
# The tool's run, its report made schema 3 (test wrapper).
prev=; for arg; do [ "\$prev" = --report ] && report=\$arg; prev=\$arg; done
rc=0; $tool_word "\$@" || rc=\$?
sed -i 's/^  "schema_version": 2,\$/  "schema_version": 3,/' "\$report"
exit \$rc
EOF
cat >"$work/fake-run" <<EOF
#!/bin/sh
# Records its environment; a dry run is the tool's, a migration a report of schema 3 (test wrapper).
for arg; do [ "\$arg" = -d ] && { env >$work/env-dry-run; exec $tool_word "\$@"; }; done
env >$work/env-migration
prev=; for arg; do [ "\$prev" = --report ] && report=\$arg; prev=\$arg; done
echo '{"schema_version": 3, "vm": "$tag-b", "result": "success", "exit_code": 0}' >"\$report"
EOF
chmod +x "$work/other-schema" "$work/fake-run"
cat >"$work/schema.yml" <<EOF
kvm_hosts:
  vars:
    ansible_connection: local
    ansible_python_interpreter: $(command -v python3)
    tarvolin_options: [-o, $out, --no-guest-check]
    tarvolin_poll: 1
    tarvolin_report: $work/schema.json
  hosts:
    schema-dry:
      tarvolin_v2v: $work/other-schema
      tarvolin_vms: [$work/a]
    schema-run:
      tarvolin_v2v: $work/fake-run
      tarvolin_environment: {LIBGUESTFS_BACKEND_SETTINGS: force_tcg, TARVOLIN_TEST_NOTE: two words}
      tarvolin_vms: [$work/b]
EOF
rc=0
timeout -k 10 150 ansible-playbook -i "$work/schema.yml" tarvolin.v2v.migrate >"$work/schema.log" 2>&1 || rc=$?
sed 's/^/  | /' "$work/schema.log"
check "unknown schema: the play fails (exit $rc)" test "$rc" -eq 2
check "unknown schema: the refused dry run's row" grep -Eq \
  "^ +$work/a +schema-dry +unknown_report_schema \(schema_version 3\) +0 +dry_run +-\$" "$work/schema.log"
check "unknown schema: the refused migration's row" grep -Eq \
  "^ +$tag-b +schema-run +unknown_report_schema \(schema_version 3\) +0 +- +-\$" "$work/schema.log"
check "unknown schema: the rows say why" grep -Fq \
  "$tag-b on schema-run: unknown report schema: schema_version 3 in the report; this collection reads 1 and 2" \
  "$work/schema.log"
check "unknown schema: neither VM counts as migrated" grep -q \
  '^ *Summary: 0 migrated, 0 already migrated, 0 blocked by their dry run, 0 unreachable, 2 failed$' \
  "$work/schema.log"
for host in schema-dry schema-run; do
  check "unknown schema: changed=0 for $host" test "$(changed_of "$work/schema.log" "$host")" = 0
done
check "unknown schema: the JSON rows keep the refused reports" python3 - "$work/schema.json" <<'EOF'
import json, sys
rows = json.load(open(sys.argv[1]))
got = [(r["result"], (r["report"] or {}).get("schema_version")) for r in rows]
sys.exit(0 if got == [("unknown_report_schema", 3)] * 2 else print(got) or 1)
EOF
for run in dry-run migration; do
  for var in LIBGUESTFS_BACKEND_SETTINGS=force_tcg "TARVOLIN_TEST_NOTE=two words"; do
    check "environment: the $run got $var" grep -qx "$var" "$work/env-$run"
  done
done
check "unknown schema: nothing was defined or written" test -z "$(domains_of_tag)$(ls -A "$out")"

# 4. The real play: a and b migrate, c is skipped, d fails, which fails the play.
rc=$(play "$work/play.log")
sed 's/^/  | /' "$work/play.log"
check "the play fails because d failed and e timed out (exit $rc)" test "$rc" -eq 2
check "changed=1 in the recap: the task that reports a's and b's migration" \
  test "$(changed_of "$work/play.log")" = 1
check "d and e alone are named as failed" grep -q "msg: '$tag-d, $tag-e: see the summary'" "$work/play.log"
check "the dry-run table lists c as blocked" \
  grep -Eq "^ +$tag-c +localhost +blocked +$work/c\$" "$work/play.log"
check "the snapshot blocker is quoted" grep -q 'This VM is running on a snapshot' "$work/play.log"

# The summary table, one line per VM: VM, host, result, exit code, stage, run log.
while read -r vm result code stage; do
  check "summary line of $vm: $result, exit $code, stage $stage" \
    grep -Eq "^ +$tag-$vm +localhost +$result +$code +$stage +$log_re\$" "$work/play.log"
done <<'EOF'
a success 0 -
b success 0 -
c blocked 1 dry_run
d failure 1 disk_convert
EOF
check "summary line of e: interrupted by the time limit, exit 143" \
  grep -Eq "^ +$tag-e +localhost +interrupted \(timed out\) +143 +- +$log_re\$" "$work/play.log"

# The same results in the JSON summary, with each run's report, which agrees with its
# application-log record and its run log.
check "the JSON summary holds the reports, run logs and run times" python3 - "$work/report.json" "$tag" "$app_log" <<'EOF'
import json, os, sys
rows = {r["vm"]: r for r in json.load(open(sys.argv[1]))}
tag = sys.argv[2]
records = open(sys.argv[3]).read().splitlines() if os.path.isfile(sys.argv[3]) else []
ok = True
def expect(cond, what):
    global ok
    if not cond:
        print("  " + what, file=sys.stderr)
        ok = False
for vm, result, stage, mode, code in [("a", "success", "", "FULL RUN", 0),
                                      ("b", "success", "", "FULL RUN", 0),
                                      ("c", "blocked", "dry_run", "DRY RUN", 1),
                                      ("d", "failure", "disk_convert", "FULL RUN", 1),
                                      ("e", "interrupted", "", "FULL RUN", 143)]:
    r = rows.get(tag + "-" + vm)
    if r is None:
        expect(False, vm + ": no row")
        continue
    expect((r["result"], r["stage"], r["exit"]) == (result, stage, code),
           vm + ": " + repr((r["result"], r["stage"], r["exit"])))
    expect(r["timed_out"] == (vm == "e"), vm + ": timed_out " + repr(r["timed_out"]))
    rep = r["report"] or {}
    want = {"vm": tag + "-" + vm, "source_folder": os.path.dirname(sys.argv[1]) + "/" + vm,
            "result": "dry_run_failed" if vm == "c" else result, "exit_code": code,
            "mode": "dry_run" if vm == "c" else "full", "run_log": r["run_log"],
            "domain": tag + "-" + vm if result == "success" else None,
            "reason": "SIGTERM" if vm == "e" else None}
    got = {k: rep.get(k) for k in want}
    expect(got == want, vm + ": report " + repr(got))
    log = open(r["run_log"]).read() if os.path.isfile(r["run_log"]) else ""
    expect("Mode: " + mode in log and "Source path: " + want["source_folder"] in log,
           vm + ": run log " + r["run_log"])
    if vm == "c":
        expect("snapshot" in r["issues"][0] and rep.get("blockers") == r["issues"], vm + ": " + repr(r))
    else:
        rec = " vm=%s-%s result=%s" % (tag, vm, result) + (" stage=" + stage if stage else " ")
        expect(any(rec in line for line in records), vm + ": no record" + rec)
        expect(r["issues"] == rep.get("errors"), vm + ": issues " + repr(r["issues"]))
# At most two at a time: b waited for a's slot, e for d's.
a, b = rows.get(tag + "-a", {}), rows.get(tag + "-b", {})
expect(a.get("end") and b.get("start", "") >= a["end"], "b started before a ended: %r, %r" % (a, b))
d, e = rows.get(tag + "-d", {}), rows.get(tag + "-e", {})
expect(d.get("end") and e.get("start", "") >= d["end"], "e started before d ended: %r, %r" % (d, e))
sys.exit(0 if ok else 1)
EOF

check "a and b are defined, c, d and e are not" test "$(domains_of_tag)" = "$tag-a $tag-b "
check "the scratch folder holds a's and b's images only" \
  test "$(find "$out" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "$tag-a.qcow2 $tag-b.qcow2 "
# Other developers' pools come and go on a shared host: only pools in $work are ours.
pool_paths() {
  local p
  for p in $(pools_of_work); do
    virsh pool-dumpxml "$p" | sed -n 's|^ *<path>\(.*\)</path>$|\1|p'
  done
}
check "the only pool in the test's folders is the one of the scratch folder" \
  test "$(pool_paths)" = "$out"

# 5. The play once more over a, b and c: a and b are already migrated and not run again,
# c is still blocked; nothing changes.
rc=$(play "$work/again.log" -e "{\"tarvolin_vms\": [\"$work/a\", \"$work/b\", \"$work/c\"]}")
sed 's/^/  | /' "$work/again.log"
check "re-run: the play passes (exit $rc)" test "$rc" -eq 0
check "re-run: the dry-run table says a and b are already migrated" \
  grep -Eq "^ +$tag-b +localhost +already_migrated +$work/b\$" "$work/again.log"
for vm in a b; do
  check "re-run: summary line of $vm: already_migrated" \
    grep -Eq "^ +$tag-$vm +localhost +already_migrated +0 +- +$log_re\$" "$work/again.log"
done
check "re-run: changed=0 in the recap" test "$(changed_of "$work/again.log")" = 0
check "re-run: still a and b alone are defined" test "$(domains_of_tag)" = "$tag-a $tag-b "
check "no play left a report folder behind" test -z "$(ls -A "$TMPDIR")"

checks_done ansible-test.sh
