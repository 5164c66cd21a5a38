#!/usr/bin/env bash
# Builds the Debian package, installs it, checks the installed files and removes it again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARVOLIN_PACKAGE_BUILD_DIR:-$root/build/package}
pkg=tarvolin-v2v

fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
note() { echo "package-test: $*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (it installs and removes the package)"

# Never touch an installation that was there before: this test removes what it installs.
if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)" = installed ]; then
  fail "$pkg is already installed ($(dpkg-query -W -f='${Version}' "$pkg")); remove it or use a clean machine"
fi
if [ -e /usr/sbin/$pkg ]; then
  fail "/usr/sbin/$pkg exists but belongs to no package; it would be overwritten and then removed"
fi

# A release build as Debian builds packages: no sanitizers, Debian's hardening flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$root"
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTARVOLIN_BUILD_TESTS=OFF -DTARVOLIN_SANITIZE=OFF -DTARVOLIN_WERROR=OFF \
  -DTARVOLIN_RUN_LOG_DIR=/var/log/tarvolin/v2v -DTARVOLIN_APP_LOG_DIR=/var/log/tarvolin \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$(nproc)"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/${pkg}_${version}_${arch}.deb
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
[ -f "$deb" ] || fail "cpack did not produce $deb"

# The page as shipped (version filled in) renders without a single warning.
page=$build/doc/$pkg.8
out=$(groff -ww -z -man "$page" 2>&1) || true
[ -z "$out" ] || fail "groff warns about $page:"$'\n'"$out"
out=$(mandoc -T lint "$page" 2>&1) || true
[ -z "$out" ] || fail "mandoc lint on $page:"$'\n'"$out"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for dep in qemu-utils libvirt-clients virtinst libc6 libstdc++6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
recommends=$(field Recommends)
for rec in libguestfs-tools libvirt-daemon-system qemu-system-x86 ovmf; do
  [[ ", $recommends," == *", $rec,"* ]] || fail "Recommends lacks $rec: $recommends"
done

# Contents: owned by root, directories, the program and the collection's test scripts 0755,
# everything else 0644.
contents=$(dpkg-deb -c "$deb")
echo "$contents"
while read -r mode owner _ _ _ path _; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case $mode in
    d*) want=drwxr-xr-x ;;
    *) [[ $path == ./usr/sbin/$pkg || $path == */runme.sh ]] && want=-rwxr-xr-x || want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has mode $mode, expected $want"
done <<<"$contents"
collection=/usr/share/ansible/collections/ansible_collections/tarvolin/v2v
for path in ./usr/sbin/$pkg ./usr/share/man/man8/$pkg.8.gz \
  ./usr/share/bash-completion/completions/$pkg ./usr/share/doc/$pkg/copyright \
  ./usr/share/doc/$pkg/changelog.gz ./usr/share/doc/$pkg/README.md \
  ".$collection/MANIFEST.json" ".$collection/playbooks/migrate.yml" \
  ".$collection/roles/migrate/tasks/main.yml" ".$collection/meta/runtime.yml"; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done

# lintian and apt read the package as unprivileged users: give them a copy they can reach.
installed=0
stage=$(mktemp -d)
cleanup() {
  if [ "$installed" -eq 1 ]; then
    note "removing $pkg"
    apt-get purge -y -q "$pkg" >/dev/null || echo "package-test: could not remove $pkg" >&2
  fi
  rm -rf "$stage"
}
trap cleanup EXIT
chmod 755 "$stage"
install -m 644 "$deb" "$stage/"
staged=$stage/$(basename "$deb")

# lintian: errors fail the test, warnings and notes are shown.
note "lintian $(basename "$deb")"
lint_status=0
# Its temporary files (MLDBM's mldbm-elf-*, which it leaves) go to a folder the trap removes.
lint_tmp=$stage/lintian-tmp
install -d -o nobody -m 700 "$lint_tmp"
(cd "$stage" && TMPDIR=$lint_tmp runuser -u nobody -- lintian --display-info --fail-on error "$staged") ||
  lint_status=$?
[ "$lint_status" -eq 0 ] || fail "lintian reports errors (exit $lint_status)"

# Install it; the trap removes it again whatever happens from here on.
installed=1
apt-get install -y -q --no-install-recommends "$staged"

# The installed program prints exactly what the freshly built one prints.
help_installed=$(/usr/sbin/$pkg --help) || fail "/usr/sbin/$pkg --help exited with $?"
help_built=$("$build/src/$pkg" --help)
[ "$help_installed" = "$help_built" ] ||
  fail "usage text differs:"$'\n'"$(diff <(echo "$help_built") <(echo "$help_installed") || true)"
first_line=$(head -n 1 <<<"$help_installed")
[ "$first_line" = "$pkg v$version" ] || fail "first line of --help is '$first_line'"

# Debian's ansible finds the collection where the package put it, with the version of its
# galaxy.yml and the content of contrib/ansible; no user's collections get in the way.
ansible_home=$(mktemp -d)
listed=$(cd "$ansible_home" && HOME=$ansible_home env -u ANSIBLE_COLLECTIONS_PATH -u ANSIBLE_CONFIG \
  ansible-galaxy collection list tarvolin.v2v 2>&1) || fail "ansible-galaxy does not list tarvolin.v2v: $listed"
galaxy_version=$(sed -n 's/^version: *//p' "$root/contrib/ansible/galaxy.yml")
if ! grep -q "^# /usr/share/ansible/collections/ansible_collections\$" <<<"$listed" ||
  ! grep -Eq "^tarvolin\.v2v +$galaxy_version *\$" <<<"$listed"; then
  fail "ansible-galaxy lists tarvolin.v2v elsewhere or in another version:"$'\n'"$listed"
fi
# What galaxy.yml's build_ignore keeps out is not installed, and is left out of the comparison.
mapfile -t ignored < <(sed -n '/^build_ignore:/,/^[^ ]/s/^  - *"\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' \
  "$root/contrib/ansible/galaxy.yml")
[ "${#ignored[@]}" -gt 0 ] || fail "no build_ignore list found in galaxy.yml"
excluded=()
for pattern in "${ignored[@]}"; do
  ! compgen -G "$collection/$pattern" >/dev/null || fail "the package installs $pattern, which galaxy.yml leaves out"
  excluded+=(-x "$(basename "$pattern")")
done
diff -r -x MANIFEST.json -x FILES.json -x galaxy.yml "${excluded[@]}" "$root/contrib/ansible" "$collection" ||
  fail "the installed collection differs from contrib/ansible"
checked=$(cd "$ansible_home" && HOME=$ansible_home env -u ANSIBLE_COLLECTIONS_PATH -u ANSIBLE_CONFIG \
  ansible-playbook -i localhost, --syntax-check tarvolin.v2v.migrate 2>&1) ||
  fail "ansible-playbook tarvolin.v2v.migrate does not run from the package:"$'\n'"$checked"
rm -rf "$ansible_home"
note "ansible finds tarvolin.v2v $galaxy_version in /usr/share/ansible/collections"

# Every option of the usage text is documented in the manual page.
help_options=$(grep -oE '(^|[ ,])--?[a-z][a-z-]*' <<<"$help_built" | tr -d ' ,' | sort -u) || true
[ -n "$help_options" ] || fail "no options found in the usage text"
page_text=$(sed 's/\\-/-/g' "$page")
for opt in $help_options; do
  grep -qwF -- "$opt" <<<"$page_text" || fail "the manual page does not mention $opt"
done

# The manual page is found; only a dpkg configuration that drops manual pages excuses its absence.
installed_page=/usr/share/man/man8/$pkg.8.gz
if [ -e "$installed_page" ]; then
  found=$(man -w -a $pkg 2>&1) || true
  grep -qx "$installed_page" <<<"$found" || fail "man -w $pkg does not find $installed_page (got: $found)"
  warnings=$(MANWIDTH=80 man --warnings $pkg 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "man --warnings $pkg:"$'\n'"$warnings"
elif grep -hsE '^[[:space:]]*path-exclude[[:space:]=]+/usr/share/man' \
  /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  note "NOTE: dpkg on this machine skips /usr/share/man (the line above), so the page was not"
  note "installed and 'man -w' cannot find it; checked instead that the package carries it"
  note "(contents above) and that the shipped page renders"
  note "SKIPPED: man -w and man --warnings on the installed page (dpkg drops manual pages here)"
  man -l "$page" >/dev/null
else
  fail "$installed_page was not installed"
fi

# The completion is found by bash-completion's loader and completes options and directories.
scratch=$(mktemp -d)
mkdir "$scratch/images" "$scratch/vm folder"
touch "$scratch/web01.vmx" "$scratch/app02.ova"
completion=$(cd "$scratch" && bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader tarvolin-v2v || true
  complete -p tarvolin-v2v || exit 1
  complete_at() {  # the words of the line; the last is being completed
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tarvolin_v2v tarvolin-v2v "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local offered="" word
    for word in "${COMPREPLY[@]}"; do offered+="[$word]"; done
    echo "$1 ${*:2}: $offered"
  }
  complete_at tarvolin-v2v -
  complete_at tarvolin-v2v --
  complete_at tarvolin-v2v -o ""
  complete_at tarvolin-v2v -p /x --path ""
  complete_at tarvolin-v2v -n ""
')
rm -rf "$scratch"
echo "$completion"
expect_line() {  # prefix of the line, then the text it must (or with !, must not) contain
  local line
  line=$(grep -F -- "$1: " <<<"$completion") || fail "no completion result for '$1'"
  case $2 in
    !*) [[ "$line" != *"${2#!}"* ]] || fail "completing '$1' offers ${2#!}: $line" ;;
    *) [[ "$line" == *"$2"* ]] || fail "completing '$1' does not offer $2: $line" ;;
  esac
}
grep -q -- '-F _tarvolin_v2v tarvolin-v2v$' <<<"$completion" || fail "the completion is not loaded"
for opt in $help_options; do
  expect_line "tarvolin-v2v -" "[$opt]"
done
expect_line "tarvolin-v2v --" "[--output-dir]"
expect_line "tarvolin-v2v --" "[--dry-run]"
expect_line "tarvolin-v2v --" "!-o]"
expect_line "tarvolin-v2v -o " "[images]"
expect_line "tarvolin-v2v -o " "[vm folder]"
expect_line "tarvolin-v2v -o " "!web01.vmx"
expect_line "tarvolin-v2v -p /x --path " "[images]"
# -p also takes an OVA archive, read in place; an output folder never does.
expect_line "tarvolin-v2v -p /x --path " "[app02.ova]"
expect_line "tarvolin-v2v -p /x --path " "!web01.vmx"
expect_line "tarvolin-v2v -o " "!app02.ova"
[[ "$(grep -F -- "tarvolin-v2v -n : " <<<"$completion")" == "tarvolin-v2v -n : " ]] ||
  fail "completing after -n offers something"

# Removal takes everything away again.
note "removing $pkg"
installed=0
apt-get purge -y -q "$pkg" >/dev/null
for path in /usr/sbin/$pkg /usr/share/man/man8/$pkg.8.gz /usr/share/bash-completion/completions/$pkg \
  /usr/share/doc/$pkg /usr/share/ansible/collections/ansible_collections/tarvolin; do
  [ ! -e "$path" ] || fail "$path is still there after removing the package"
done
note "OK: $deb builds, passes lintian, installs, works and removes cleanly"
