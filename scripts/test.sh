#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build and an optimised ASan+UBSan build, so
# the optimised kernels run under the sanitizers. Also builds the plain Release configuration
# (default options, tests included) so its -O3 warnings fail here, and builds, lints, installs,
# tries and removes the Debian package from it (scripts/test-package.sh). Warnings are errors in
# all three (KX_WERROR). The optimised tree carries the constant-time marks (KX_CTGRIND) and the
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

# The Debian package from the Release tree: lintian, install, the installed tools as a normal
# user, removal (needs root, as in CI; skipped with a note otherwise).
if [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/test-package.sh" "$root/build/test-release"
else
  echo "test.sh: not root, so the Debian package test (scripts/test-package.sh) is skipped"
fi
