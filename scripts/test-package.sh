#!/usr/bin/env bash
# test-package.sh [BUILD_DIR]: builds the Debian package from BUILD_DIR (default
# build/test-release) with scripts/package.sh, checks it with lintian, installs it with dpkg -i,
# runs the installed tools from PATH as an unprivileged user (assemble, bind to the installed
# runtime, run the program, list it back, a setting, the manual pages, the private PC/SC stack
# and uidreader reading the virtual card's UID), removes it with dpkg -r and checks that nothing
# of it is left. Needs root (dpkg); refuses to run when the package is installed already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
  -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
build=${1:-$root/build/test-release}
die() {
  echo "test-package.sh: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || die "installing a package needs root"
"$root/scripts/setup.sh" package
if dpkg-query -W -f='${Status}' korvex 2>/dev/null | grep -q 'install ok'; then
  die "korvex is installed already; remove it first (dpkg -r korvex)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kx-package.XXXXXX")
user=nobody
installed=0
stack_dir=$work/pcsc
cleanup() {
  # stop checks each recorded process by its name, whoever started it.
  if [ -s "$stack_dir/pids" ]; then kx-pcsc-stack stop "$stack_dir" >/dev/null 2>&1 || true; fi
  if [ "$installed" -eq 1 ]; then dpkg -r korvex >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# The user's own directories: home, temporary files and the working directory.
mkdir -p "$work/home" "$work/tmp" "$work/run"

echo "== Building the package"
built=$("$root/scripts/package.sh" "$build")
echo "$built"
deb=$work/$(basename "$built")
cp "$built" "$deb"
chown -R "$user" "$work"
chmod 755 "$work"

echo "== lintian"
# Run as the user (lintian advises against root); the tags it prints, information included,
# are listed, and any error or warning fails the test.
runuser -u "$user" -- env HOME="$work/home" TMPDIR="$work/tmp" \
  lintian --fail-on error,warning --display-info "$deb" || die "lintian reports errors or warnings"

# Every file and link the package holds, and the directories only it owns.
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /[^/]$/p')
owned_dirs=(/usr/lib/korvex /usr/share/doc/korvex)
for path in "${files[@]}" "${owned_dirs[@]}"; do
  [ ! -e "$path" ] || die "$path exists before the package is installed"
done

echo "== dpkg -i"
# Minimal images may tell dpkg to leave out manual pages and documentation; this package's
# are part of what is tested.
installed=1
dpkg --path-include='/usr/share/man/*' --path-include='/usr/share/doc/korvex/*' -i "$deb" >/dev/null

# Runs a command as the unprivileged user with a plain environment and the system PATH.
as_user() {
  local socket=()
  [ -z "${PCSCLITE_CSOCK_NAME:-}" ] || socket=(PCSCLITE_CSOCK_NAME="$PCSCLITE_CSOCK_NAME")
  (cd "$work/run" && runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$work/home" TMPDIR="$work/tmp" LC_ALL=C.UTF-8 "${socket[@]}" "$@")
}
as_root() {
  (cd "$work/run" && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" \
    TMPDIR="$work/tmp" LC_ALL=C.UTF-8 "$@")
}
expect() {  # expect DESCRIPTION EXPECTED ACTUAL
  [ "$2" = "$3" ] || die "$1: expected '$2', got '$3'"
}

echo "== The installed tools, as user $user"
version=$(as_user kxasm --version | awk '{ print $2 }')
for tool in kxasm kxdis kxbind kxreg kxsim kxvcard kx-pcsc-stack; do
  expect "$tool --version" "$tool $version" "$(as_user "$tool" --version)"
  expect "$tool's location" "/usr/bin/$tool" "$(as_user sh -c "command -v $tool")"
  # man finds the page and formats it without a warning.
  page=$(as_user man -w "$tool")
  expect "$tool's page" "/usr/share/man/man1/$tool.1.gz" "$page"
  warnings=$(as_user env MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || die "man $tool warns: $warnings"
done
as_user man 7 kxrun | grep -q 'REGISTRY KEYS' || die "man 7 kxrun shows no page"
as_user man uidreader | grep -q 'UID.BIN' || die "man uidreader shows no page"

examples=/usr/share/doc/korvex/examples
as_user kxasm "$examples/hello.kxs" -o hello.kxb
as_user kxbind hello.kxb -o hello
output=$(as_user ./hello one '@' two </dev/null)
expect "hello's output" "Hello from Korvex. Parameters: 2" "$(echo "$output" | sed '/^$/d')"
as_user kxdis hello >"$work/run/hello2.kxs"
as_user kxasm hello2.kxs -o hello2.kxb
cmp -s "$work/run/hello.kxb" "$work/run/hello2.kxb" ||
  die "kxdis and kxasm do not give the bundle back"
as_user kxasm "$examples/uidreader.kxs" -o uid.kxb
cmp -s <(as_user kxdis uid.kxb) <(as_user kxdis /usr/bin/uidreader) ||
  die "the example uidreader.kxs is not the program bound to uidreader"
as_user kxreg set-number 'Software\Korvex\QuillcardV8' KXPORT 101
expect "kxreg read" "number 101" "$(as_user kxreg read 'Software\Korvex\QuillcardV8' KXPORT)"

# The stack needs an unprivileged user namespace to run as the user; where the system allows
# none, the stack runs as root and only uidreader as the user.
stack_as=(as_user)
if ! runuser -u "$user" -- unshare -r -m true 2>/dev/null; then
  echo "test-package.sh: $user may not make a user namespace here; the stack runs as root"
  stack_as=(as_root)
fi
echo "== kx-pcsc-stack and uidreader, as user $user"
stack_env=$("${stack_as[@]}" kx-pcsc-stack start --dir "$stack_dir" -- --uid 04112233445566)
eval "$stack_env"
as_user sh -c 'timeout 60 uidreader </dev/null >uidreader.out 2>&1; echo $? >uidreader.status' &
for _ in $(seq 1 300); do
  [ "$(stat -c %s "$work/run/UID.BIN" 2>/dev/null || echo 0)" -eq 540 ] && break
  [ ! -e "$work/run/uidreader.status" ] || break
  sleep 0.1
done
"${stack_as[@]}" kx-pcsc-stack card remove "$stack_dir" >/dev/null
wait
"${stack_as[@]}" kx-pcsc-stack stop "$stack_dir"
expect "uidreader's exit status" 0 "$(cat "$work/run/uidreader.status")"
grep -q '04 11 22 33 44 55 66' "$work/run/uidreader.out" ||
  { cat "$work/run/uidreader.out" >&2; die "uidreader did not show the UID"; }
# The UID with its check bytes (88 ^ 04 ^ 11 ^ 22 after the first three, the XOR of the other
# four after them), then 48.
expect "UID.BIN" "041122bf334455664448" "$(od -An -tx1 -N10 "$work/run/UID.BIN" | tr -d ' \n')"
expect "UID.BIN's size" 540 "$(stat -c %s "$work/run/UID.BIN")"

echo "== dpkg -r"
dpkg -r korvex >/dev/null
installed=0
expect "the package's state" "not-installed" \
  "$(dpkg-query -W -f='${db:Status-Status}' korvex 2>/dev/null || echo not-installed)"
for path in "${files[@]}" "${owned_dirs[@]}"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || die "$path is left after dpkg -r"
done
echo "== The package installs, works for a normal user and uninstalls cleanly"
