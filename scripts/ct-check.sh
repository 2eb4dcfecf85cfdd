#!/usr/bin/env bash
# ct-check.sh [--build DIR] [--all] [GTEST_FILTER]: the constant-time check. Builds the
# secret-operation cases (tests/constanttime) with KX_CTGRIND, where keys, nonces, private
# exponents and secret data are marked undefined for Valgrind's memcheck, and runs them under
# memcheck: any branch or memory address that depends on a secret is reported with the stack
# that made it and fails the check (exit 1).
#
# DIR is the build tree (default build/ct; scripts/test.sh passes its optimised test tree,
# configured with KX_CTGRIND). The cases listed in tests/constanttime/known-leaks are skipped
# unless --all is given: they name the code that is not constant time yet. GTEST_FILTER picks
# cases, e.g. '*/Des'.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/ct"
all=0
filter='*'
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --build) dir=$(cd "$2" && pwd); shift 2 ;;
    --all) all=1; shift ;;
    -*) echo "ct-check.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) filter=$1; shift ;;
  esac
done
"$root/scripts/setup.sh" ct
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR=ON \
    -DKX_BENCH=OFF >/dev/null
fi
cmake -S "$root" -B "$dir" -DKX_CTGRIND=ON >/dev/null
cmake --build "$dir" --target test_constanttime -j"$(nproc)"

# The known leaks become negative patterns of the filter.
if [ "$all" -eq 0 ]; then
  skip=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$root/tests/constanttime/known-leaks" |
    awk '{printf "%s*/%s", (NR > 1 ? ":" : ""), $1}')
  [ -n "$skip" ] && filter="$filter-$skip"
fi
log="$dir/ct-check.log"
status=0
valgrind --tool=memcheck --error-exitcode=1 --track-origins=yes --num-callers=40 \
  --log-file="$log" "$dir/tests/test_constanttime" --gtest_filter="$filter" || status=$?
if [ "$status" -ne 0 ]; then
  grep -E -A3 "Conditional jump|Use of uninitialised|Syscall param" "$log" | grep -E "at 0x" |
    sed 's/^==[0-9]*== *//' | sort | uniq -c | sort -rn | head -20 >&2
  echo "ct-check: secret-dependent branches or addresses (or a failed case); details in $log" >&2
  exit 1
fi
echo "ct-check: no secret-dependent branch or address ($filter)"
