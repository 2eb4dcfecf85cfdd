#!/usr/bin/env bash
# fuzz.sh TARGET SECONDS [libFuzzer options...]: builds the libFuzzer target TARGET (fuzz/TARGET.cpp)
# with clang, ASan and UBSan, and runs it for SECONDS with the corpus in fuzz/corpus-TARGET.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz.sh TARGET SECONDS}
seconds=${2:?usage: fuzz.sh TARGET SECONDS}
shift 2
"$root/scripts/setup.sh"
dir="$root/build/fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target "$target" -j"$(nproc)"
mkdir -p "$root/fuzz/corpus-$target"
exec "$dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$@" "$root/fuzz/corpus-$target"
