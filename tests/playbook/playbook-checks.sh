# shellcheck shell=bash
# Sourced by the playbook tests (ansible-test.sh, fleet-test.sh): their checks, and the
# collection they run, built and installed the way users install it.
#   check DESCRIPTION COMMAND...
#                 run the command; say "ok: ..." or "FAILED: ..." and count the failure
#   checks_done NAME
#                 end the test: exit 1 naming the failed checks' count, or say all passed
#   install_collection DIR
#                 build the tarvolin.v2v collection of contrib/ansible with ansible-galaxy
#                 into DIR, install the tarball into DIR/collections and make ansible use
#                 that copy alone (ANSIBLE_COLLECTIONS_PATH); the tarball's path is in
#                 $collection_tarball

checks_failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; checks_failed=$((checks_failed + 1)); fi
}

checks_done() {
  if [ "$checks_failed" -ne 0 ]; then
    echo "$1: $checks_failed check(s) failed" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}

install_collection() {
  local dir=$1 src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../contrib/ansible" && pwd)
  mkdir -p "$dir/collections"
  timeout 120 ansible-galaxy collection build --force "$src" --output-path "$dir" >/dev/null
  collection_tarball=$(ls "$dir"/tarvolin-v2v-*.tar.gz)
  timeout 120 ansible-galaxy collection install -p "$dir/collections" "$collection_tarball" >/dev/null
  export ANSIBLE_COLLECTIONS_PATH=$dir/collections
  # The example settings of contrib/ansible (they do not ship): multi-line messages (the
  # dry-run table and the summary) print as text blocks.
  export ANSIBLE_CONFIG=$src/ansible.cfg
}
