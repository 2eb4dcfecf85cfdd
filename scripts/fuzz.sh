#!/usr/bin/env bash
# fuzz.sh TARGET SECONDS [libFuzzer options...]: builds the libFuzzer target fuzz/TARGET.cpp with
# clang (build/fuzz) and runs it for SECONDS with the corpus directory fuzz/corpus-TARGET (not
# tracked by git), seeded from the target's files in the tree (the list below) on every run.
# fuzz/TARGET.dict, if present, is the dictionary. Findings (crash-*, leak-*,
# timeout-*) are kept in build/fuzz/findings/TARGET/; replay one with
# build/fuzz/fuzz/TARGET FILE.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1; seconds=$2; shift 2
"$root/scripts/setup.sh" fuzz
dir="$root/build/fuzz"
[ -f "$dir/CMakeCache.txt" ] || export CXX=clang++ CC=clang
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake -S "$root" -B "$dir" -G Ninja -DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_BENCH=OFF >/dev/null
cmake --build "$dir" --target "$target" -j"$(nproc)"
corpus="$root/fuzz/corpus-$target"
findings="$dir/findings/$target"
mkdir -p "$corpus" "$findings"
# Seed files kept in the tree, per target: read with the corpus, never written to.
seeds=()
case $target in
  PeResourceFuzz) seeds=("$root/tests/data/image/windows") ;;
esac
dict=()
[ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
exec "$dir/fuzz/$target" "$corpus" "${seeds[@]}" "${dict[@]}" -artifact_prefix="$findings/" \
  -max_total_time="$seconds" -print_final_stats=1 "$@"
