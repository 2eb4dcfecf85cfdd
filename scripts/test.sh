#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build and an optimised ASan+UBSan build, so
# the optimised kernels run under the sanitizers. Also builds the plain Release configuration
# (default options, tests included) so its -O3 warnings fail here. Warnings are errors in all
# three (KX_WERROR). The optimised tree carries the constant-time marks (KX_CTGRIND) and the
# constant-time check runs on it; the sanitizer tree replays every committed fuzz input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

"$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR=ON \
  -DKX_CTGRIND=ON
(cd "$root/build/test" && ctest --output-on-failure -j"$jobs")
# The constant-time check: the secret operations under Valgrind's memcheck.
"$root/scripts/ct-check.sh" --build "$root/build/test"

"$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=ON \
  -DKX_BENCH=OFF -DKX_WERROR=ON
(cd "$root/build/asan" && ctest --output-on-failure -j"$jobs")

"$root/scripts/build.sh" "$root/build/test-release" -DCMAKE_BUILD_TYPE=Release -DKX_WERROR=ON
