#!/usr/bin/env bash
# bench.sh [NAME...]: builds the benchmarks (Release) and runs them, or only the named ones
# (bench_interpreter, bench_hashes, bench_ciphers, bench_bignum, bench_strings,
# bench_binary_curves, bench_rsa, bench_startup, ...). Each prints
# its figures and the ratio to its reference measured in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" bench
"$root/scripts/build.sh" "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$root"/bench/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
for name in "${names[@]}"; do
  echo "== $name"
  "$root/build/bench/bench/$name"
done
