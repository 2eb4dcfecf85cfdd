#!/usr/bin/env bash
# fuzz.sh TARGET SECONDS: builds the libFuzzer target fuzz/TARGET.cpp with clang (build/fuzz)
# and runs it for SECONDS with the corpus directory fuzz/corpus-TARGET (not tracked by git).
# fuzz/TARGET.dict, if present, is the dictionary; extra arguments go to libFuzzer. A finding is
# written as crash-*/leak-* in the current directory; replay it with build/fuzz/fuzz/TARGET FILE.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1; seconds=$2; shift 2
"$root/scripts/setup.sh"
dir="$root/build/fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  CXX=clang++ CC=clang cmake -S "$root" -B "$dir" -G Ninja -DKX_FUZZ=ON -DKX_TESTS=OFF \
    -DKX_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target "$target" -j"$(nproc)"
corpus="$root/fuzz/corpus-$target"
mkdir -p "$corpus"
dict=()
[ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
exec "$dir/fuzz/$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 "$@"
