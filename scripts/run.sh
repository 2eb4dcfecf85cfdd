#!/usr/bin/env bash
# run.sh: the main job. Installs the Debian packages that are missing, builds the release tree
# and shows uidreader at work on a machine without a card reader:
#   1. starts a private pcscd (its own mount namespace and socket, never the system's pcscd)
#      with the vpcd driver and the virtual contactless card kxvcard (UID 04 A1 B2 C3 D4 E5 F6);
#   2. runs uidreader in an 80x25 terminal (a tmux pane) in a fresh directory and shows its
#      screen once it waits for the card to leave;
#   3. removes the card, so the program ends, and shows the final screen and exit status;
#   4. prints the UID.BIN it wrote as hex;
#   5. stops exactly what it started and removes its directory.
# Works for a normal user and for root. With a real reader, run build/release/uidreader directly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
  -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF -DKX_BENCH=OFF
bin=$root/build/release

work=$(mktemp -d "${TMPDIR:-/tmp}/kx-uidreader.XXXXXX")
socket="kx-uidreader-$$"
stack="$work/pcsc"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  if [ -s "$stack/pids" ]; then "$root/scripts/pcsc-stack.sh" stop "$stack" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Waits up to 30 s for a condition (a shell command).
wait_for() {
  local i
  for i in $(seq 1 300); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
screen() { tmux -L "$socket" capture-pane -p | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }

echo "== Starting a private pcscd with vpcd and the virtual card"
eval "$("$root/scripts/pcsc-stack.sh" start --dir "$stack" --kxvcard "$bin/kxvcard" -- --uid 04A1B2C3D4E5F6)"

mkdir "$work/run"
cat >"$work/session.sh" <<SESSION
cd '$work/run'
PCSCLITE_CSOCK_NAME='$PCSCLITE_CSOCK_NAME' '$bin/uidreader'
echo \$? >'$work/status'
sleep 600
SESSION
printf 'set -g status off\nset -g escape-time 0\n' >"$work/tmux.conf"
echo "== Running uidreader in an 80x25 terminal"
tmux -L "$socket" -f "$work/tmux.conf" new-session -d -x 80 -y 25 "sh '$work/session.sh'"

if ! wait_for "screen | grep -q 'Remove card' || [ -e '$work/status' ]"; then
  echo "run.sh: uidreader did not reach the card removal prompt" >&2
  screen >&2
  exit 1
fi
screen
echo "== Removing the card"
"$root/scripts/pcsc-stack.sh" card remove "$stack" >/dev/null
if ! wait_for "[ -s '$work/status' ]"; then
  echo "run.sh: uidreader did not end after the card left" >&2
  screen >&2
  exit 1
fi
screen
status=$(cat "$work/status")
echo "== uidreader ended with status $status"
if [ -f "$work/run/UID.BIN" ]; then
  echo "== UID.BIN ($(wc -c <"$work/run/UID.BIN") bytes)"
  od -A d -t x1 -v "$work/run/UID.BIN"
else
  echo "== no UID.BIN was written"
fi
exit "$status"
