#!/usr/bin/env bash
# fuzz.sh TARGET SECONDS [libFuzzer options...]: builds the libFuzzer target fuzz/TARGET.cpp with
# clang (build/fuzz) and runs it for SECONDS. The working corpus is fuzz/corpus-TARGET (not
# tracked by git); the committed seeds fuzz/seeds/TARGET/ and regression inputs
# fuzz/regressions/TARGET/ are read as well. fuzz/TARGET.dict, if present, is the dictionary.
# Findings (crash-*, leak-*, timeout-*, oom-*) are kept in build/fuzz/findings/TARGET/; replay
# one with build/fuzz/fuzz/TARGET FILE.
#
# fuzz.sh --all SECONDS: every target of fuzz/ in turn, SECONDS each, then a table of
# executions, corpus size and new findings per target; exits 1 when any target found something.
#
# fuzz.sh --seeds TARGET: minimises the working corpus into fuzz/seeds/TARGET/ (libFuzzer's
# merge: the smallest set of inputs that keeps every feature reached), to be committed.
set -euo pipefail
usage() {
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  echo "       scripts/fuzz.sh --all SECONDS [libFuzzer options...]" >&2
  echo "       scripts/fuzz.sh --seeds TARGET" >&2
  exit 2
}
[ $# -ge 1 ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/fuzz"

# Every fuzz target: the fuzz/*.cpp files but the replay driver.
targets() {
  for f in "$root"/fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    [ "$name" = ReplayMain ] || echo "$name"
  done
}

configure() {
  "$root/scripts/setup.sh" fuzz
  [ -f "$dir/CMakeCache.txt" ] || export CXX=clang++ CC=clang
  if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  cmake -S "$root" -B "$dir" -G Ninja -DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_BENCH=OFF >/dev/null
}

# run TARGET SECONDS [options...]: one run with its corpus, seeds and regressions.
run() {
  local target=$1 seconds=$2; shift 2
  local corpus="$root/fuzz/corpus-$target" findings="$dir/findings/$target"
  mkdir -p "$corpus" "$findings"
  local inputs=()
  for d in "$root/fuzz/seeds/$target" "$root/fuzz/regressions/$target"; do
    [ -d "$d" ] && inputs+=("$d")
  done
  local dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  "$dir/fuzz/$target" "$corpus" "${inputs[@]}" "${dict[@]}" -artifact_prefix="$findings/" \
    -max_total_time="$seconds" -print_final_stats=1 "$@"
}

case $1 in
  --all)
    [ $# -ge 2 ] || usage
    seconds=$2; shift 2
    configure
    mapfile -t all < <(targets)
    cmake --build "$dir" --target "${all[@]}" -j"$(nproc)"
    logs="$dir/logs"
    mkdir -p "$logs"
    rows=()
    failed=0
    for target in "${all[@]}"; do
      findings="$dir/findings/$target"
      mkdir -p "$findings"
      before=$(find "$findings" -type f | wc -l)
      echo "== $target ($seconds s)" >&2
      status=0
      run "$target" "$seconds" "$@" >"$logs/$target.log" 2>&1 || status=$?
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$target.log" | tail -1)
      corpus=$(find "$root/fuzz/corpus-$target" -type f | wc -l)
      found=$(( $(find "$findings" -type f | wc -l) - before ))
      if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found="exit $status"; fi
      [ "$found" = 0 ] || failed=1
      rows+=("$(printf '%-24s %14s %8s %10s' "$target" "${execs:-?}" "$corpus" "$found")")
    done
    printf '%-24s %14s %8s %10s\n' target executions corpus findings
    printf '%s\n' "${rows[@]}"
    echo "logs: $logs, findings: $dir/findings" >&2
    exit $failed
    ;;
  --seeds)
    [ $# -eq 2 ] || usage
    target=$2
    configure
    cmake --build "$dir" --target "$target" -j"$(nproc)"
    seeds="$root/fuzz/seeds/$target"
    mkdir -p "$seeds"
    inputs=("$root/fuzz/corpus-$target")
    [ -d "$root/fuzz/regressions/$target" ] && inputs+=("$root/fuzz/regressions/$target")
    "$dir/fuzz/$target" -merge=1 "$seeds" "${inputs[@]}"
    echo "$(find "$seeds" -type f | wc -l) seeds in $seeds" >&2
    ;;
  -*) usage ;;
  *)
    [ $# -ge 2 ] || usage
    target=$1; seconds=$2; shift 2
    configure
    cmake --build "$dir" --target "$target" -j"$(nproc)"
    run "$target" "$seconds" "$@"
    ;;
esac
