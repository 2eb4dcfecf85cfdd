#!/bin/bash
# kx-pcsc-stack start|stop|status|card: a private PC/SC stack for tests and trials
# (scripts/pcsc-stack.sh in the source tree; installed as kx-pcsc-stack).
#
#   start [--dir DIR] [--kxvcard PATH] [--no-card] [--readers N] [-- KXVCARD_OPTIONS...]
#       Starts pcscd in its own mount namespace (its socket in DIR, never the system's
#       /run/pcscd) with one vpcd entry on two free TCP ports, and kxvcard as the card of the
#       first reader. Prints the environment a client needs, one 'export NAME=VALUE' line each:
#       PCSCLITE_CSOCK_NAME, KX_PCSC_STACK_DIR, KX_VPCD_PORT (first reader), KX_VPCD_PORT2
#       (second reader), KX_PCSC_READER1, KX_PCSC_READER2, KX_VCARD_CONTROL (kxvcard's control
#       socket). Use it as: eval "$(kx-pcsc-stack start)". kxvcard is the one given, else
#       $KXVCARD, else the one beside this script, else one of the source tree's build
#       trees, else the one on PATH.
#       --readers N (even, 2 to 16): N/2 vpcd entries, each with its own copy of the driver
#       (entries sharing one driver file share its state and break); reader k (1..N) has its
#       card port at KX_VPCD_PORT + k - 1 and its name in KX_PCSC_READER<k>.
#   stop [DIR]
#       Stops exactly the processes start recorded in DIR (default $KX_PCSC_STACK_DIR) and
#       removes DIR when start created it.
#   status [DIR]
#       Lists the recorded processes and whether they run.
#   card COMMAND [DIR]
#       Sends one command to the card's control socket (insert, remove, status, uid HEX, ...;
#       see kxvcard --help) and prints its reply; fails when the reply is an error.
#   --help, --version
#       Prints this text, or the version (that of the kxvcard found).
#
# Works as root and as a normal user (an unprivileged user namespace then holds the mount).
set -euo pipefail

readonly NAME="KX vpcd"
readonly DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

# This script's name in messages, and the directory it really lives in (through links): the
# bin directory of an installation, or scripts/ in the source tree.
readonly PROG=$(basename "$0")
HERE=$(dirname "$(readlink -f "$0")")
readonly HERE

die() {
  echo "$PROG: $*" >&2
  exit 1
}

usage() {
  sed -n '2,/^[^#]/p' "$0" | sed -e '/^[^#]/d' -e 's/^# \{0,1\}//'
}

# True when something listens on TCP port $1 (IPv4 or IPv6).
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }'
}

# A random even port such that it and the $1 - 1 ports after it are free (default 2).
free_port_pair() {
  local count=${1:-2} tries port k free
  for tries in $(seq 1 200); do
    port=$(( (RANDOM * 32768 + RANDOM) % 20000 * 2 + 20000 ))
    free=1
    for k in $(seq 0 $((count - 1))); do
      if listening $((port + k)); then free=0; break; fi
    done
    if [ "$free" -eq 1 ]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# The name of vpcd entry $1 (0-based); its readers are "<name> 00 00" and "<name> 00 01".
entry_name() {
  if [ "$1" -eq 0 ]; then echo "$NAME"; else echo "$NAME $(($1 + 1))"; fi
}

find_kxvcard() {
  local root=$HERE/..
  for candidate in "${KXVCARD:-}" "${KX_BIN:+$KX_BIN/kxvcard}" "$HERE/kxvcard" \
    "$root/build/dev/kxvcard" "$root/build/test/kxvcard" "$root/build/release/kxvcard" \
    "$(command -v kxvcard 2>/dev/null || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      readlink -f "$candidate"
      return 0
    fi
  done
  return 1
}

# Sends TERM to a recorded process if it still is the program recorded, then KILL after 5 s.
stop_pid() {
  local pid=$1 program=$2 i
  [ -r "/proc/$pid/comm" ] || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$program" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    [ -e "/proc/$pid" ] || return 0
    # A zombie child of nobody here counts as gone.
    if [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = "Z" ]; then return 0; fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# pcscd lives in /usr/sbin, which a normal user's PATH may lack.
find_pcscd() {
  command -v pcscd 2>/dev/null || { [ -x /usr/sbin/pcscd ] && echo /usr/sbin/pcscd; }
}

start_pcscd() {
  local dir=$1 port=$2 pcscd=$3 readers=${4:-2} entry driver
  mkdir -p "$dir/conf" "$dir/run"
  : >"$dir/conf/vpcd"
  for entry in $(seq 0 $((readers / 2 - 1))); do
    driver=$DRIVER
    if [ "$readers" -gt 2 ]; then
      # One file per entry: pcscd loads a driver file once, and vpcd keeps its card
      # connections per loaded file, so entries sharing a file would share them.
      mkdir -p "$dir/drivers"
      driver="$dir/drivers/libifdvpcd-$entry.so"
      cp "$DRIVER" "$driver"
    fi
    cat >>"$dir/conf/vpcd" <<EOF
FRIENDLYNAME "$(entry_name "$entry")"
DEVICENAME /dev/null:$((port + 2 * entry))
LIBPATH $driver

EOF
  done
  # Inside the namespace: the private directory replaces /run/pcscd. Where /run/pcscd does not
  # exist, a private /run is made first (the directory is bound through the working
  # directory, so it stays reachable under the new /run).
  cat >"$dir/inner.sh" <<'EOF'
set -e
cd "$1/run"
if [ ! -d /run/pcscd ]; then
  mount -t tmpfs -o mode=755 kxpcsc /run
  mkdir /run/pcscd
fi
mount --bind . /run/pcscd
exec "$2" --foreground --debug -c "$1/conf"
EOF
  local mode=()
  if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
    mode=(-m --propagation private)
  elif unshare -r -m --propagation private true 2>/dev/null; then
    mode=(-r -m --propagation private)
  else
    die "cannot make a mount namespace (unshare -m, or unshare -r -m for a normal user)"
  fi
  unshare "${mode[@]}" sh "$dir/inner.sh" "$dir" "$pcscd" </dev/null >"$dir/pcscd.log" 2>&1 &
  echo "pcscd $!" >>"$dir/pids"
}

wait_ready() {
  local dir=$1 port=$2 pid=$3 readers=${4:-2} i k ready
  for i in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    if [ -S "$dir/run/pcscd.comm" ] && grep -q "daemon ready" "$dir/pcscd.log"; then
      ready=1
      for k in $(seq 0 $((readers - 1))); do
        grep -q "Waiting for virtual ICC on port $((port + k))\$" "$dir/pcscd.log" || { ready=0; break; }
      done
      [ "$ready" -eq 0 ] || return 0
    fi
    sleep 0.05
  done
  return 1
}

cmd_start() {
  local dir="" kxvcard="" card=1 created=0 readers=2
  while [ $# -gt 0 ]; do
    case $1 in
      --readers) readers=${2:?--readers needs a number}; shift 2
        case $readers in 2|4|6|8|10|12|14|16) ;; *) die "--readers takes an even number from 2 to 16" ;; esac ;;
      --dir) dir=${2:?--dir needs a directory}; shift 2 ;;
      --kxvcard) kxvcard=${2:?--kxvcard needs a path}; shift 2 ;;
      --no-card) card=0; shift ;;
      --) shift; break ;;
      -h|--help) usage; exit 0 ;;
      *) die "unknown option '$1' (see --help)" ;;
    esac
  done
  local pcscd
  pcscd=$(find_pcscd) || die "pcscd is not installed (Debian package pcscd)"
  [ -r "$DRIVER" ] || die "$DRIVER missing (Debian package vsmartcard-vpcd)"
  if [ "$card" -eq 1 ] && [ -z "$kxvcard" ]; then
    kxvcard=$(find_kxvcard) || die "kxvcard not found: build it, or give --kxvcard PATH"
  fi
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kx-pcsc.XXXXXX")
    created=1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ ! -s "$dir/pids" ] || die "$dir already holds a stack (stop it first)"
  [ "$created" -eq 0 ] || touch "$dir/.created"

  local port attempt pid
  for attempt in 1 2 3 4 5; do
    port=$(free_port_pair "$readers") || die "no free ports"
    : >"$dir/pids"
    start_pcscd "$dir" "$port" "$pcscd" "$readers"
    pid=$(awk '$1 == "pcscd" { p = $2 } END { print p }' "$dir/pids")
    if wait_ready "$dir" "$port" "$pid" "$readers"; then
      break
    fi
    stop_pid "$pid" pcscd
    stop_pid "$pid" unshare
    port=""
  done
  [ -n "$port" ] || { sed -n '1,40p' "$dir/pcscd.log" >&2; die "pcscd did not start"; }

  if [ "$card" -eq 1 ]; then
    "$kxvcard" --port "$port" --control "$dir/card.sock" "$@" </dev/null >"$dir/kxvcard.log" 2>&1 &
    # The program's name as the kernel shows it (15 characters at most), for stop's check.
    local name
    name=$(basename "$kxvcard")
    echo "kxvcard $! ${name:0:15}" >>"$dir/pids"
    local i
    for i in $(seq 1 100); do
      [ -S "$dir/card.sock" ] && break
      kill -0 "$!" 2>/dev/null || { cat "$dir/kxvcard.log" >&2; cmd_stop "$dir"; die "kxvcard failed"; }
      sleep 0.02
    done
  fi
  echo "$port" >"$dir/port"

  echo "export PCSCLITE_CSOCK_NAME='$dir/run/pcscd.comm'"
  echo "export KX_PCSC_STACK_DIR='$dir'"
  echo "export KX_VPCD_PORT=$port"
  echo "export KX_VPCD_PORT2=$((port + 1))"
  local k
  for k in $(seq 1 "$readers"); do
    echo "export KX_PCSC_READER$k='$(entry_name $(((k - 1) / 2))) 00 0$(((k - 1) % 2))'"
  done
  [ "$card" -eq 0 ] || echo "export KX_VCARD_CONTROL='$dir/card.sock'"
}

cmd_stop() {
  local dir=${1:-${KX_PCSC_STACK_DIR:-}}
  [ -n "$dir" ] || die "stop needs the stack's directory (or KX_PCSC_STACK_DIR)"
  [ -f "$dir/pids" ] || die "$dir: no stack recorded there"
  local program pid
  # The card first, so pcscd sees it leave; then pcscd.
  local comm
  while read -r program pid comm; do
    [ "$program" = kxvcard ] && stop_pid "$pid" "${comm:-kxvcard}"
  done <"$dir/pids"
  while read -r program pid comm; do
    [ "$program" = pcscd ] && stop_pid "$pid" pcscd
  done <"$dir/pids"
  : >"$dir/pids"
  if [ -e "$dir/.created" ]; then
    rm -rf "$dir"
  fi
}

cmd_status() {
  local dir=${1:-${KX_PCSC_STACK_DIR:-}}
  [ -n "$dir" ] && [ -f "$dir/pids" ] || die "no stack recorded (give its directory)"
  local program pid comm
  while read -r program pid comm; do
    if [ -e "/proc/$pid" ]; then echo "$program $pid running"; else echo "$program $pid gone"; fi
  done <"$dir/pids"
}

cmd_card() {
  local command=${1:?card needs a command (see kxvcard --help)}
  local dir=${2:-${KX_PCSC_STACK_DIR:-}}
  [ -n "$dir" ] && [ -S "$dir/card.sock" ] || die "no card control socket (give the stack's directory)"
  command -v python3 >/dev/null || die "python3 is needed to reach the card's control socket"
  python3 - "$dir/card.sock" "$command" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
reply = s.makefile().readline().strip()
print(reply)
sys.exit(1 if reply.startswith("error") else 0)
PY
}

case ${1:-} in
  start) shift; cmd_start "$@" ;;
  card) shift; cmd_card "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  status) shift; cmd_status "$@" ;;
  -h|--help|help) usage ;;
  --version)
    kxvcard=$(find_kxvcard) || die "kxvcard not found, so no version to tell"
    version=$("$kxvcard" --version) || die "$kxvcard --version failed"
    echo "kx-pcsc-stack ${version##* }" ;;
  *) usage >&2; exit 2 ;;
esac
